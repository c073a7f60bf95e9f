// Keeping the GTK thread still while the process exits (Linux only; for window modules).
//
// The GTK thread runs for the rest of the process, so it is still drawing when main returns and
// exit() runs the libraries' destructors: GDK calling into an Xlib whose locks are already gone
// crashes the process at the very end (a worker closed with Ctrl-C while its windows are open ends
// with SIGSEGV instead of 0). An exit handler therefore parks the GTK thread in a task that never
// returns before exit goes on.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "gtk_ui/gtk_ui.h"

namespace gtk_ui {

namespace detail {
inline void park_gtk_thread() {
  // Exit called on the GTK thread itself: nothing else runs GTK code.
  if (on_gtk_thread()) return;
  auto parked = std::make_shared<std::promise<void>>();
  auto is_parked = parked->get_future();
  if (!post([parked] {
        parked->set_value();
        for (;;) ::pause();
      }))
    return;
  // A GTK thread stuck in some task of its own must not hold the exit up for long.
  is_parked.wait_for(std::chrono::seconds(2));
}
}  // namespace detail

// Registers the exit handler once; call after the GTK thread was started (or failed to start).
inline void park_gtk_thread_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(detail::park_gtk_thread); });
}

}  // namespace gtk_ui
