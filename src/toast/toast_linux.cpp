// The disclosure toast on Linux: an undecorated GTK window kept above the others and out of the task
// list, in the top right corner, that destroys itself when its timer fires. The toast thread waits
// until it is gone.
#include <future>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "common/log.h"
#include "gtk_ui/gtk_ui.h"
#include "gtk_ui/notice_widgets_linux.h"
#include "toast/toast.h"

namespace toast {

namespace {

struct ToastData {
  std::promise<void> gone;
  guint timer = 0;
};

std::string css_colour(Rgb c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }

// A label painted as its role's colours say.
void paint(GtkWidget* widget, const char* node, std::intptr_t role, const char* font) {
  const auto colours = label_colours(true, role);
  std::string css = fmt::format("{} {{ color: {}; background-color: {}; {} }}", node, css_colour(colours->text),
                                css_colour(colours->background), font);
  gtk_ui::style_widget(widget, css.c_str());
}

gboolean on_timer(gpointer window) {
  auto* data = static_cast<ToastData*>(g_object_get_data(G_OBJECT(window), "toast-data"));
  if (data != nullptr) data->timer = 0;
  gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* own = static_cast<ToastData*>(data);
  if (own->timer != 0) g_source_remove(own->timer);
  own->gone.set_value();
  delete own;
}

// Runs on the GTK thread.
common::Status build_toast(const std::string& title, const std::string& body, std::chrono::milliseconds lifetime,
                           ToastData* data) {
  GtkWidget* window = gtk_ui::new_notice_window(kWindowClass, kToastWidth, kToastHeight, toast_x(gtk_ui::primary_screen_width()), 16);
  if (window == nullptr) return common::Error("gtk_window_new returned nothing").context("creating the window");
  const std::string background = fmt::format("background-color: {};", css_colour(kBackground));
  gtk_ui::style_widget(window, fmt::format("window {{ {} }}", background).c_str());

  GtkWidget* area = gtk_layout_new(nullptr, nullptr);
  gtk_ui::style_widget(area, fmt::format("layout {{ {} }}", background).c_str());
  gtk_container_add(GTK_CONTAINER(window), area);

  GtkWidget* accent = gtk_event_box_new();
  gtk_widget_set_size_request(accent, 4, kToastHeight);
  paint(accent, "*", kAccentRole, "");
  gtk_layout_put(GTK_LAYOUT(area), accent, 0, 0);

  GtkWidget* heading = gtk_ui::fixed_size_label(title.c_str(), 324, 22, /*wrap=*/false);
  paint(heading, "label", kTitleRole, "font-family: \"Segoe UI\"; font-size: 20px; font-weight: 700;");
  gtk_layout_put(GTK_LAYOUT(area), heading, 20, 16);

  GtkWidget* text = gtk_ui::fixed_size_label(body.c_str(), 324, 64, /*wrap=*/true);
  paint(text, "label", kBodyRole, "font-family: \"Segoe UI\"; font-size: 17px; font-weight: 400;");
  gtk_layout_put(GTK_LAYOUT(area), text, 20, 44);

  g_object_set_data(G_OBJECT(window), "toast-data", data);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
  gtk_widget_show_all(window);
  data->timer = g_timeout_add(static_cast<guint>(lifetime.count()), on_timer, window);
  return common::ok();
}

}  // namespace

namespace detail {

void run_toast(const std::string& title, const std::string& body, std::chrono::milliseconds lifetime) {
  auto* data = new ToastData;
  auto gone = data->gone.get_future();
  auto build = [&title, &body, lifetime, data] { return build_toast(title, body, lifetime, data); };
  auto built = gtk_ui::run(build);
  common::Status status = built ? std::move(*built) : common::Status(std::move(built).error());
  if (!status) {
    delete data;  // never attached to a window
    VCA_WARN(kLogTarget, "could not open the disclosure toast", {"err", status.error()});
    return;
  }
  gone.wait();
}

}  // namespace detail

}  // namespace toast
