// The process's one GTK thread (Linux). GTK and WebKitGTK may be used from a single thread of a
// process only, so every window module posts its GTK calls here; the threads that own windows keep
// their own lives and wait for this thread where they need an answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace gtk_ui {

// Whether a new window can be opened now; every window is built after it said yes (run() asks it).
// Starts the thread on first use (GTK on the X display named by DISPLAY); when that failed, later
// calls return the same error. A display whose X server went away stays dead, and a window opened on
// it ends the process (WebKit's page process cannot start there): once the loss is known, each call
// looks for an X server answering on the same name again and, when one does, GTK opens it as a new
// display for the windows that follow; until then the error says the display was lost.
common::Status start();

// Whether the caller is the GTK thread.
bool on_gtk_thread();

// Queues `task` to run on the GTK thread; tasks run one at a time in the order posted. False (the
// task is dropped) when the thread could not be started. For windows already open (updates, closing),
// also after their display was lost.
bool post(std::function<void()> task);

// Runs `task` on the GTK thread and waits for its result; runs it at once when called on that thread.
// For building and showing windows: an error, without running it, when start() says no window can be
// opened.
template <typename F, typename R = std::invoke_result_t<F&>>
common::Result<std::conditional_t<std::is_void_v<R>, std::monostate, R>> run(F task);

namespace detail {
// Runs `task` on the GTK thread and waits until it has run; false when it could not be posted.
bool run_and_wait(const std::function<void()>& task);
}  // namespace detail

template <typename F, typename R>
common::Result<std::conditional_t<std::is_void_v<R>, std::monostate, R>> run(F task) {
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Out> out;
  std::function<void()> call = [&] {
    if constexpr (std::is_void_v<R>) {
      task();
      out.emplace();
    } else {
      out.emplace(task());
    }
  };
  if (auto s = start(); !s) return std::move(s).error();
  if (!detail::run_and_wait(call) || !out) return common::Error("the GTK thread is not running");
  return std::move(*out);
}

}  // namespace gtk_ui
