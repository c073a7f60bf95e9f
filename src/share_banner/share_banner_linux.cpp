// The share banner on Linux: an undecorated GTK window kept above the others and out of the task
// list, with an empty input shape so that clicks go to whatever lies below. Its handle is its X
// window id; the banner thread waits until the window is gone.
#include <future>
#include <map>
#include <memory>
#include <mutex>


#include "common/log.h"
#include "gtk_ui/gtk_ui.h"
#include "gtk_ui/notice_widgets_linux.h"
#include "share_banner/share_banner.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's `Status` macro would clash with common::Status.
#undef Status

namespace share_banner {

namespace {

// The open banners by window id. Written on the GTK thread; read by close_banner from any thread.
struct OpenBanners {
  std::mutex mutex;
  std::map<WindowHandle, GtkWidget*> windows;
};
OpenBanners& open_banners() {
  static OpenBanners* banners = new OpenBanners;
  return *banners;
}

struct BannerData {
  WindowHandle handle = 0;
  std::promise<void> gone;
};

void on_destroy(GtkWidget*, gpointer data) {
  auto* own = static_cast<BannerData*>(data);
  {
    OpenBanners& banners = open_banners();
    std::lock_guard lock(banners.mutex);
    banners.windows.erase(own->handle);
  }
  own->gone.set_value();
  delete own;
}

// Runs on the GTK thread: the banner's window id, or an error.
common::Result<WindowHandle> build_banner(const std::string& viewer_label, BannerData* data) {
  GtkWidget* window = gtk_ui::new_notice_window(kWindowClass, kBannerWidth, kBannerHeight, banner_x(gtk_ui::primary_screen_width()), 0);
  if (window == nullptr) return common::Error("gtk_window_new returned nothing").context("creating the window");
  gtk_ui::style_widget(window, "window { background-color: rgb(122, 31, 31); }");

  GtkWidget* area = gtk_layout_new(nullptr, nullptr);
  gtk_ui::style_widget(area, "layout { background-color: rgb(122, 31, 31); }");
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkWidget* label = gtk_ui::fixed_size_label(banner_text(viewer_label).c_str(), kBannerWidth, kBannerHeight,
                                              /*wrap=*/true, 0.5f);
  gtk_ui::style_widget(label, "label { color: rgb(255, 255, 255); }");
  gtk_layout_put(GTK_LAYOUT(area), label, 0, 0);

  gtk_widget_realize(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
    gtk_widget_destroy(window);
    return common::Error("the window has no X window").context("creating the window");
  }
  // Click-through: an empty input region lets every click fall to the window below.
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, nothing);
  cairo_region_destroy(nothing);

  data->handle = static_cast<WindowHandle>(gdk_x11_window_get_xid(gdk_window));
  {
    OpenBanners& banners = open_banners();
    std::lock_guard lock(banners.mutex);
    banners.windows[data->handle] = window;
  }
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
  gtk_widget_show_all(window);
  return data->handle;
}

}  // namespace

namespace detail {

void run_banner(const std::string& viewer_label, common::Sender<WindowHandle> handle_out) {
  auto* data = new BannerData;
  auto gone = data->gone.get_future();
  auto build = [&viewer_label, data] { return build_banner(viewer_label, data); };
  auto built = gtk_ui::run(build);
  common::Result<WindowHandle> handle = built ? std::move(*built) : common::Result<WindowHandle>(std::move(built).error());
  if (!handle) {
    delete data;  // never attached to a window
    VCA_WARN(kLogTarget, "could not open the share banner", {"err", handle.error()});
    (void)handle_out.send(0);
    return;
  }
  (void)handle_out.send(*handle);
  gone.wait();
}

}  // namespace detail

void close_banner(WindowHandle handle) {
  {
    OpenBanners& banners = open_banners();
    std::lock_guard lock(banners.mutex);
    if (banners.windows.count(handle) == 0) return;
  }
  gtk_ui::post([handle] {
    GtkWidget* window = nullptr;
    {
      OpenBanners& banners = open_banners();
      std::lock_guard lock(banners.mutex);
      auto it = banners.windows.find(handle);
      if (it == banners.windows.end()) return;
      window = it->second;
    }
    gtk_widget_destroy(window);
  });
}

}  // namespace share_banner
