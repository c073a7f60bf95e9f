// The GTK thread: opens GTK on the X display, then runs GTK's main loop for the rest of the process.
// Posted tasks go through one queue of our own, so they run in the order posted whatever GLib does
// with sources of equal priority.
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "gtk_ui/gtk_ui.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "gtk_ui/exit_guard_linux.h"
#include "gtk_ui/x_error_chain.h"
// Xlib's `Status` macro would clash with common::Status.
#undef Status

namespace gtk_ui {

namespace {

struct State {
  std::once_flag once;
  common::Status started = common::Error("the GTK thread was not started");
  std::thread::id thread;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool wake_pending = false;
};

State& state() {
  static State* s = new State;  // lives as long as the process, as the thread does
  return *s;
}

gboolean drain(gpointer) {
  State& s = state();
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(s.mutex);
      if (s.tasks.empty()) {
        s.wake_pending = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
    }
    task();
  }
}

void thread_main(std::promise<common::Status> ready) {
  // The guards and the capture code speak X; a Wayland session would give windows they cannot see.
  gdk_set_allowed_backends("x11");
  Display* opened = open_gdk_keeping_x_error_handler([]() -> Display* {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
  });
  if (!opened) {
    ready.set_value(common::Error("GTK could not open the X display"));
    return;
  }
  state().thread = std::this_thread::get_id();
  park_gtk_thread_at_exit();
  ready.set_value(common::ok());
  gtk_main();
}

}  // namespace

common::Status start() {
  State& s = state();
  std::call_once(s.once, [&s] {
    std::promise<common::Status> ready;
    auto outcome = ready.get_future();
    try {
      std::thread(thread_main, std::move(ready)).detach();
      s.started = outcome.get();
    } catch (const std::system_error& e) {
      s.started = common::Error(e.what()).context("spawning the GTK thread");
    }
  });
  return s.started;
}

bool on_gtk_thread() { return state().thread == std::this_thread::get_id(); }

bool post(std::function<void()> task) {
  if (!start()) return false;
  State& s = state();
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    s.tasks.push_back(std::move(task));
    wake = !s.wake_pending;
    s.wake_pending = true;
  }
  if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  return true;
}

namespace detail {

bool run_and_wait(const std::function<void()>& task) {
  if (on_gtk_thread()) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([&task, done] {
        task();
        done->set_value();
      }))
    return false;
  finished.get();
  return true;
}

}  // namespace detail

}  // namespace gtk_ui
