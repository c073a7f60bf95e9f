// Linux window host: a keep-above GTK window around the page view, built on the process's GTK thread.
// The window's own thread keeps its queue and its waits; the GTK thread only forwards what the window
// and the page produce (the close request, posted texts) into that queue.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "chat/chat_window.h"
#include "chat/input_guard_linux.h"
#include "chat/page_view.h"
#include "common/console.h"
#include "gtk_ui/gtk_ui.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace chat {

namespace {

// Wakes the window's thread; a wake that comes while it is busy is kept for its next wait.
class Wakeup {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    ready_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool pending_ = false;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* events = static_cast<std::shared_ptr<WindowEvents>*>(data);
  (void)(*events)->push(CloseRequest{});
  return TRUE;  // the window's thread decides; the process ends with it
}

class GtkWindowHost final : public WindowHost {
 public:
  ~GtkWindowHost() override {
    view_.reset();
    if (window_) {
      GtkWidget* window = window_;
      gtk_ui::post([window] { gtk_widget_destroy(window); });
    }
  }

  common::Result<WindowId> create_window(const WindowAttributes& attributes,
                                         std::shared_ptr<WindowEvents> events) override {
    events_ = events;
    auto wakeup = wakeup_;
    events->set_wake([wakeup] { wakeup->wake(); });
    auto made = gtk_ui::run([&]() -> std::optional<WindowId> {
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window), attributes.title.c_str());
      // GTK sizes in logical pixels; the display's scale factor makes them device pixels.
      gtk_window_set_default_size(GTK_WINDOW(window), attributes.width, attributes.height);
      gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
      gtk_window_set_keep_above(GTK_WINDOW(window), attributes.topmost);
      g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), new std::shared_ptr<WindowEvents>(events),
                            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowEvents>*>(data); },
                            GConnectFlags{});
      gtk_widget_show_all(window);
      GdkWindow* gdk_window = gtk_widget_get_window(window);
      if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) {
        gtk_widget_destroy(window);
        return std::nullopt;
      }
      window_ = window;
      return static_cast<WindowId>(gdk_x11_window_get_xid(gdk_window));
    });
    if (!made) return std::move(made).error();
    if (!*made) return common::Error("GTK gave the window no X window");
    return **made;
  }

  void install_input_guard() override { install_local_input_filter(); }
  // The filter reads the guarded set, which the window has left: nothing to undo here.
  void remove_input_guard() override {}

  common::Status create_webview(const WebViewSettings& settings) override {
    std::weak_ptr<WindowEvents> events = events_;
    auto view = PageView::create(
        [events](std::string text) {
          if (auto e = events.lock()) (void)e->push(PageRequest{std::move(text)});
        },
        settings.user_data_folder);
    if (!view) return std::move(view).error();
    view_ = std::move(*view);
    GtkWidget* window = window_;
    PageView* page = view_.get();
    auto shown = gtk_ui::run([window, page] {
      GtkWidget* widget = static_cast<GtkWidget*>(page->widget());
      gtk_container_add(GTK_CONTAINER(window), widget);
      gtk_widget_show(widget);
    });
    if (!shown) return std::move(shown).error();
    return common::ok();
  }

  void evaluate(const std::string& script, std::function<void()> evaluated = {}) override {
    if (view_) view_->evaluate(script, std::move(evaluated));
  }

  void wait_for_events() override { wakeup_->wait(); }

  // GTK and WebKit threads are still running: static destructors under them can abort.
  void exit_process(int code) override { common::exit_now(code); }

 private:
  std::shared_ptr<Wakeup> wakeup_ = std::make_shared<Wakeup>();
  std::shared_ptr<WindowEvents> events_;
  GtkWidget* window_ = nullptr;  // touched on the GTK thread only, after creation
  std::unique_ptr<PageView> view_;
};

}  // namespace

std::unique_ptr<WindowHost> make_platform_window_host() { return std::make_unique<GtkWindowHost>(); }

}  // namespace chat
