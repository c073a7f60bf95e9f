// The GTK thread: opens GTK on the X display, then runs GTK's main loop for the rest of the process.
// Posted tasks go through one queue of our own, so they run in the order posted whatever GLib does
// with sources of equal priority.
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gtk_ui/gtk_ui.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "common/x11_linux.h"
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
  std::string display_name;  // the name GTK opened; GTK thread only once started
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

// GDK may grab the X server in anything this thread runs, but never across a wait of its main loop:
// the thread holds the lock that keeps X opens apart from grabs (common/x11_linux.h) except while it
// waits here, so the other threads' opens come in between its work.
//
// The connection of a display that died stays in GDK's set, always ready to read (its far end is gone):
// it is left out of the wait (a negative descriptor is skipped), so the thread sleeps until real work.
gint poll_letting_x_opens_in(GPollFD* fds, guint count, gint timeout_ms) {
  if (!on_gtk_thread()) return g_poll(fds, count, timeout_ms);
  std::vector<std::pair<guint, gint>> left_out;
  if (a_gdk_display_died()) {
    for (guint i = 0; i < count; ++i) {
      if (fds[i].fd >= 0 && is_dead_gdk_connection(fds[i].fd)) {
        left_out.emplace_back(i, fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  auto& opens_and_grabs = common::x11::opens_and_grabs_mutex();
  opens_and_grabs.unlock();
  const gint ready = g_poll(fds, count, timeout_ms);
  opens_and_grabs.lock();
  for (const auto& [i, fd] : left_out) {
    fds[i].fd = fd;
    fds[i].revents = 0;
  }
  return ready;
}

void thread_main(std::promise<common::Status> ready) {
  // The guards and the capture code speak X; a Wayland session would give windows they cannot see.
  gdk_set_allowed_backends("x11");
  // Held from here on but for the main loop's waits (poll_letting_x_opens_in).
  common::x11::opens_and_grabs_mutex().lock();
  Display* opened = open_gdk_keeping_x_error_handler([]() -> Display* {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
  });
  if (!opened) {
    common::x11::opens_and_grabs_mutex().unlock();
    ready.set_value(common::Error("GTK could not open the X display"));
    return;
  }
  state().display_name = gdk_display_get_name(gdk_display_get_default());
  state().thread = std::this_thread::get_id();
  g_main_context_set_poll_func(nullptr, poll_letting_x_opens_in);
  park_gtk_thread_at_exit();
  ready.set_value(common::ok());
  gtk_main();
}

// GTK thread. A new X server on the lost display's name: GTK opens it and makes it the default, so
// the windows that follow go there. The dead display is left as it is: closing it would wait on it.
Display* open_in_place_of_lost_display() {
  GdkDisplay* display = gdk_display_open(state().display_name.c_str());
  if (!display) return nullptr;
  if (!GDK_IS_X11_DISPLAY(display)) {
    gdk_display_close(display);
    return nullptr;
  }
  gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
  return gdk_x11_display_get_xdisplay(display);
}

// GTK thread: whether the default display is alive, opening a new one when it was lost.
common::Status usable_display() {
  if (!gdk_display_lost()) {
    // A server that has just gone may not have been read from since: one round trip finds out.
    gdk_display_sync(gdk_display_get_default());
    if (!gdk_display_lost()) return common::ok();
  }
  if (open_gdk_keeping_x_error_handler(open_in_place_of_lost_display)) return common::ok();
  return common::Error(
      fmt::format("the X display \"{}\" was lost and no X server answers there again", state().display_name));
}

common::Status start_thread() {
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

}  // namespace

common::Status start() {
  if (auto started = start_thread(); !started) return started;
  common::Status usable = common::Error("the GTK thread is not running");
  detail::run_and_wait([&usable] { usable = usable_display(); });
  return usable;
}

bool on_gtk_thread() { return state().thread == std::this_thread::get_id(); }

bool post(std::function<void()> task) {
  if (!start_thread()) return false;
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
