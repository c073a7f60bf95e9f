#include "main/agent.h"

#include <csignal>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clipboard/handler.h"
#include "common/log.h"
#include "common/process_args.h"
#include "common/runtime.h"
#include "config/session_password.h"
#include "main/dispatch.h"
#include "remediate/purge.h"
#include "signaling/connection.h"
#include "ticket_link/ticket_link.h"

namespace app {
namespace asio = boost::asio;

namespace {

void wait_for_clipboard_watchers() { (void)clipboard::service::wait_for_watchers_end(std::chrono::seconds(5)); }

struct Pass {
  enum Kind { None, CtrlCPressed, Event, EventsEnded, EndSession } kind = None;
  std::optional<signaling::SignalingEvent> event;
  EndSessionRequest end_request;
};

Pass take_ready(LoopSources& s, unsigned first) {
  for (unsigned k = 0; k < 3; ++k) {
    switch ((first + k) % 3) {
      case 0:
        if (s.ctrl_c.try_receive() || s.ctrl_c.is_finished()) return {Pass::CtrlCPressed, {}, {}};
        break;
      case 1:
        if (auto ev = s.events.try_receive()) return {Pass::Event, std::move(ev), {}};
        if (s.events.is_finished()) return {Pass::EventsEnded, {}, {}};
        break;
      case 2:
        if (auto request = s.end_session.try_receive()) return {Pass::EndSession, {}, std::move(*request)};
        break;
    }
  }
  return {};
}

// Takes the admitted id (queuing "close" for it), closes the session, closes the banner.
asio::awaitable<void> end_current_session(AgentState& state, const signaling::SignalingSender& sender,
                                          const char* reason) {
  if (auto admitted = std::exchange(state.admitted_session_id, std::nullopt))
    (void)signaling::send_session_message(sender, "close", {*admitted, reason});
  if (auto session = std::move(state.session)) co_await session->close();
  if (auto banner = std::exchange(state.banner, std::nullopt); banner && *banner != 0)
    share_banner::close_banner(*banner);
}

asio::awaitable<void> forward_signals(std::shared_ptr<asio::signal_set> signals, common::Sender<CtrlC> tx) {
  for (;;) {
    auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    // A failed wait counts as Ctrl-C too.
    if (!tx.send(CtrlC{}) || ec) co_return;
  }
}

// Turns SIGINT/SIGTERM into items of a channel, so Ctrl-C is one more source the loop can poll; a
// signal that arrives while a handler runs is kept for the next pass.
class CtrlCWatch {
 public:
  explicit CtrlCWatch(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), signals_(std::make_shared<asio::signal_set>(strand_, SIGINT, SIGTERM)) {}

  common::Receiver<CtrlC> start() {
    auto [tx, rx] = common::make_channel<CtrlC>();
    asio::co_spawn(strand_, forward_signals(signals_, std::move(tx)), asio::detached);
    return std::move(rx);
  }

  ~CtrlCWatch() {
    asio::post(strand_, [signals = signals_] { signals->cancel(); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::signal_set> signals_;
};

}  // namespace

asio::awaitable<common::Status> run_loop(AgentState& state, signaling::SignalingSender sender, LoopSources sources,
                                         FirstSource first_source) {
  using namespace asio::experimental::awaitable_operators;
  common::Status result;
  for (;;) {
    Pass pass = take_ready(sources, first_source() % 3);
    if (pass.kind == Pass::None) {
      co_await (sources.ctrl_c.async_wait_ready(asio::as_tuple(asio::use_awaitable)) ||
                sources.events.async_wait_ready(asio::as_tuple(asio::use_awaitable)) ||
                sources.end_session.async_wait_ready(asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    if (pass.kind == Pass::CtrlCPressed) {
      VCA_INFO(kTarget, "shutting down");
      co_await end_current_session(state, sender, "agent shutting down");
      break;
    }
    if (pass.kind == Pass::EventsEnded) {
      VCA_ERROR(kTarget, "signaling task exited");
      break;
    }
    if (pass.kind == Pass::EndSession && pass.end_request.session_id) {
      co_await end_failed_session(state, *pass.end_request.session_id, pass.end_request.reason, sender);
      continue;
    }
    if (pass.kind == Pass::EndSession) {
      VCA_INFO(kTarget, "session ended locally, via the chat window's End Session");
      co_await end_current_session(state, sender, "ended by the person being helped");
      continue;
    }
    if (std::holds_alternative<signaling::Connected>(*pass.event)) {
      result = send_hello(state, sender);
    } else if (auto* msg = std::get_if<signaling::Message>(&*pass.event)) {
      // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
      auto handling = handle_message(state, std::move(msg->envelope), sender);
      result = co_await std::move(handling);
    } else {
      VCA_WARN(kTarget, "signaling lost; reconnecting");
    }
    if (!result) break;
  }
  // A session still held (the run ended with an error, or the signaling task went) is closed before
  // anything else goes: destroyed unclosed, its capture thread ran on and its pipeline was torn down
  // while the process exited, into freed memory.
  if (auto session = std::move(state.session)) co_await session->close();
  // In this order: the Ctrl-C wait, the event receiver, the sender (the last one closes the outbound
  // queue and ends the connection task), end-session.
  sources.ctrl_c.close();
  sources.events.close();
  sender = signaling::SignalingSender();
  sources.end_session.close();
  co_return result;
}

asio::awaitable<common::Status> run_agent() {
  AgentState state;
  state.settings = config::load_settings();
  auto path = config::credentials_path();
  if (!path) co_return std::move(path).error();
  state.credentials = std::make_shared<config::HeldCredentials>(*path);
  if (common::is_session_worker()) {
    credentials_window::spawn_pipe_server(state.shown, [held = state.credentials] {
      auto in_force = held->current();
      return in_force && in_force->unattended_hash.has_value();
    });
  }
  auto [end_tx, end_rx] = common::make_channel<EndSessionRequest>();
  state.end_session = std::move(end_tx);
  state.session_password = config::generate_session_password();
  state.pending_ticket = ticket_link::ticket_id_from_args();
  VCA_INFO(kTarget, "starting agent", {"server", state.settings.server}, {"device", state.settings.device_name},
           {"version", kAgentVersion});
  remediate::start_quarantine_purge();
  auto executor = co_await asio::this_coro::executor;
  auto [sender, events] = signaling::spawn(executor, state.settings.server);
  CtrlCWatch watch(executor);
  std::random_device seed;
  std::mt19937 rng(seed());
  LoopSources sources{watch.start(), std::move(events), std::move(end_rx)};
  FirstSource first_source = [&rng] { return static_cast<unsigned>(rng()); };
  auto loop = run_loop(state, std::move(sender), std::move(sources), std::move(first_source));
  auto result = co_await std::move(loop);
  // A closed session's clipboard watcher ends at its next round, and it should not still be logging
  // while the process ends. Its outbound task ended with the channel, so a watcher held up longer (a
  // slow owner's read) no longer reaches the runtime.
  co_await common::run_blocking(wait_for_clipboard_watchers);
  co_return result;
}

}  // namespace app
