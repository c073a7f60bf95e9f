/*
 * Answers show-id requests one client at a time: create a pipe instance, wait for a client, read
 * its request, then open the window or a message box. The credentials stay in a shared, locked
 * value and are copied out per request, so a window shows the state at the time it was asked for.
 * Window and box are reached through the options, which keeps the loop independent of them.
 */
#include "credentials_window/pipe_server.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/runtime.h"
#include "credentials_window/show_id.h"

namespace credentials_window {

namespace asio = boost::asio;

namespace {

// A copy taken under the lock; a lock whose holder failed counts as no value.
std::optional<ShownCredentials> copy_shown(const SharedShownCredentials& shown) {
  auto guard = shown->lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

}  // namespace

PipeServerOptions agent_pipe_server_options() {
  PipeServerOptions options;
  options.open_window = [](ShownCredentials c) { spawn_window_thread(std::move(c)); };
  options.show_box = [](const std::string& text) { show_message_box(text); };
  return options;
}

asio::awaitable<void> serve_show_id_requests(SharedShownCredentials shown, std::unique_ptr<PipeListener> listener,
                                             PipeServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto created = listener->create_instance();
    // A failed creation pauses on a timer, which suspends only this coroutine and leaves the
    // executor free for other work.
    if (!created) {
      VCA_WARN(kLogTarget, "could not create the show-id pipe; retrying shortly", {"err", created.error()});
      asio::steady_timer pause(executor, options.create_retry);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    std::unique_ptr<PipeInstance> instance = std::move(*created);
    auto connected = co_await instance->wait_for_client();
    if (!connected) {
      VCA_WARN(kLogTarget, "show-id pipe: a client failed to connect", {"err", connected.error()});
      continue;
    }
    // A client that sends nothing within the limit, or closes without writing, is dropped here so
    // that it cannot hold up the next one.
    if (!co_await instance->read_request(options.read_limit)) continue;
    if (auto copy = copy_shown(shown)) {
      // Asked anew for each request and written to the copy alone; without a callback the copied
      // flag stands.
      if (options.unattended_in_force) copy->unattended = options.unattended_in_force();
      options.open_window(std::move(*copy));
    } else {
      options.show_box(kStillRegisteringText);
    }
    // Dropping the instance closes the client's end.
  }
}

asio::awaitable<void> pipe_server(SharedShownCredentials shown, std::function<bool()> unattended_in_force) {
  auto executor = co_await asio::this_coro::executor;
  PipeServerOptions options = agent_pipe_server_options();
  options.unattended_in_force = std::move(unattended_in_force);
  co_await serve_show_id_requests(std::move(shown), make_pipe_listener(executor, pipe_path()), std::move(options));
}

// Does nothing when there is no current runtime. The coroutine takes its arguments by value
// because it runs on, detached, after this call has returned.
void spawn_pipe_server(SharedShownCredentials shown, std::function<bool()> unattended_in_force) {
  common::Runtime* runtime = common::Runtime::current();
  if (runtime == nullptr) return;
  asio::co_spawn(runtime->io(), pipe_server(std::move(shown), std::move(unattended_in_force)), asio::detached);
}

}  // namespace credentials_window
