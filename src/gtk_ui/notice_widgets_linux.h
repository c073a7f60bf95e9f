// Small GTK helpers shared by the notice windows (credentials window, share banner, toast, message
// box). Only for code that runs on the GTK thread; Linux seam files only (brings in GTK).
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>

namespace gtk_ui {

// Gives one widget its own style sheet (a rule for the widget's node, e.g. "label { color: #fff; }").
inline void style_widget(GtkWidget* widget, const char* css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// An undecorated, fixed-size notice window kept above, out of the task list and pager, that never
// takes the focus (the banner and the toast); nullptr when GTK gives no window.
inline GtkWidget* new_notice_window(const char* window_class, int width, int height, int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return nullptr;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_wmclass(w, window_class, window_class);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_default_size(w, width, height);
  gtk_window_move(w, x, y);
  return window;
}

// The width of the primary monitor (the first one when none is marked primary).
inline int primary_screen_width() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return 0;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return 0;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return area.width;
}

// A plain-text label (no markup, no mnemonic) that takes the size it is given: wrapping labels wrap
// at that width, others are cut with an ellipsis rather than widening their window.
inline GtkWidget* fixed_size_label(const char* text, int width, int height, bool wrap, float xalign = 0.0f) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text);
  gtk_label_set_xalign(GTK_LABEL(label), xalign);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  if (wrap) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    if (xalign == 0.5f) gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  } else {
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  }
  gtk_widget_set_size_request(label, width, height);
  return label;
}

}  // namespace gtk_ui
