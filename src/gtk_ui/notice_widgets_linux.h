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
