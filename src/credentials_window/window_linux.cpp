// The credentials window on Linux: a GTK window built on the process's GTK thread, kept above other
// windows, with its controls at the layout's places. The window thread waits until it is gone.
#include <future>
#include <memory>

#include <gtk/gtk.h>

#include "common/log.h"
#include "credentials_window/credentials_window.h"
#include "credentials_window/pipe_server.h"
#include "gtk_ui/gtk_ui.h"
#include "gtk_ui/notice_widgets_linux.h"

namespace credentials_window {

namespace {

// The window's own copies, freed with it.
struct WindowData {
  std::string device_id;
  std::string password;
  std::shared_ptr<std::promise<void>> gone;
};

void on_copy_device_id(GtkButton*, gpointer data) { copy_to_clipboard(static_cast<WindowData*>(data)->device_id); }
void on_copy_password(GtkButton*, gpointer data) { copy_to_clipboard(static_cast<WindowData*>(data)->password); }
void on_ok(GtkButton*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

void on_destroy(GtkWidget*, gpointer data) {
  auto* own = static_cast<WindowData*>(data);
  own->gone->set_value();
  delete own;
}

// Runs on the GTK thread.
common::Status build_window(const ShownCredentials& shown, const std::shared_ptr<std::promise<void>>& gone) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return common::Error("gtk_window_new returned nothing").context("creating the window");
  gtk_window_set_wmclass(GTK_WINDOW(window), kWindowClass, kWindowClass);
  gtk_window_set_title(GTK_WINDOW(window), window_title().c_str());
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, window_height(shown.unattended));
  // A layout, unlike a box, never widens its window for its children.
  GtkWidget* area = gtk_layout_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);

  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  const auto places = layout(width);
  auto* data = new WindowData{shown.device_id, shown.password, gone};

  auto put = [&](Control c, GtkWidget* w) {
    const Rect& r = places[static_cast<std::size_t>(c)];
    gtk_widget_set_size_request(w, r.width, r.height);
    gtk_layout_put(GTK_LAYOUT(area), w, r.x, r.y);
  };
  auto label = [&](Control c, const std::string& text, bool wrap) {
    const Rect& r = places[static_cast<std::size_t>(c)];
    put(c, gtk_ui::fixed_size_label(text.c_str(), r.width, r.height, wrap));
  };
  auto button = [&](Control c, const char* text, GCallback on_click, gpointer arg) {
    GtkWidget* b = gtk_button_new_with_label(text);
    gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
    g_signal_connect(b, "clicked", on_click, arg);
    put(c, b);
  };
  label(Control::DeviceIdCaption, "Device ID", false);
  label(Control::DeviceId, shown.device_id, false);
  button(Control::CopyDeviceId, "Copy", G_CALLBACK(on_copy_device_id), data);
  label(Control::PasswordCaption, "Password", false);
  label(Control::Password, shown.password, false);
  button(Control::CopyPassword, "Copy", G_CALLBACK(on_copy_password), data);
  label(Control::Note, note_text(shown.unattended), true);
  button(Control::Ok, "OK", G_CALLBACK(on_ok), window);

  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
  gtk_widget_show_all(window);
  return common::ok();
}

}  // namespace

void window_thread(ShownCredentials shown) {
  auto gone = std::make_shared<std::promise<void>>();
  auto closed = gone->get_future();
  auto build = [&shown, &gone] { return build_window(shown, gone); };
  auto built = gtk_ui::run(build);
  common::Status status = built ? std::move(*built) : common::Status(std::move(built).error());
  if (!status) {
    VCA_WARN(kLogTarget, "could not open the credentials window", {"err", status.error()});
    return;
  }
  closed.wait();
}

}  // namespace credentials_window
