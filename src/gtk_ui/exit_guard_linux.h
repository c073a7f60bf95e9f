// Keeping the GTK thread still while the process exits (Linux only; registered by the GTK thread's
// start).
//
// The GTK thread runs for the rest of the process, so it is still drawing when main returns and
// exit() runs the libraries' destructors: GDK calling into an Xlib whose locks are already gone
// crashes the process at the very end (a worker closed with Ctrl-C while its windows are open ends
// with SIGSEGV instead of 0). An exit handler therefore parks the GTK thread in a task that never
// returns before exit goes on.
//
// Once an X server GDK was connected to has gone, the libraries' destructors wait for ever on the
// dead display's lock (the GL library closes every display it knows): the process then ends at once
// with its status, after the standard streams are flushed, as nothing left to destroy is worth a hang.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include "gtk_ui/gtk_ui.h"
// After gtk_ui.h: Xlib's `Status` macro would clash with common::Status there.
#include "common/x11_linux.h"
#include "gtk_ui/x_error_chain.h"

namespace gtk_ui {

namespace detail {
inline void park_gtk_thread(int status, void*) {
  if (a_gdk_display_died()) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  // Exit called on the GTK thread itself: nothing else runs GTK code.
  if (on_gtk_thread()) return;
  auto parked = std::make_shared<std::promise<void>>();
  auto is_parked = parked->get_future();
  if (!post([parked] {
        // A task holds the lock that keeps X opens apart from grabs (common/x11_linux.h); parked for
        // good, the thread grabs nothing more, and threads still opening while exit runs go on.
        common::x11::opens_and_grabs_mutex().unlock();
        parked->set_value();
        for (;;) ::pause();
      }))
    return;
  // A GTK thread stuck in some task of its own must not hold the exit up for long.
  is_parked.wait_for(std::chrono::seconds(2));
}
}  // namespace detail

// Registers the exit handler once; called once the GTK thread has opened its display.
inline void park_gtk_thread_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] { ::on_exit(detail::park_gtk_thread, nullptr); });
}

}  // namespace gtk_ui
