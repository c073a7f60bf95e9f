#include "main/dispatch.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "common/process_args.h"
#include "common/text.h"
#include "main/admission.h"
#include "main/announce.h"
#include "share_banner/share_banner.h"
#include "ticket_link/ticket_link.h"
#include "toast/toast.h"

namespace app {
namespace {

using common::json::Json;

common::Status handle_registered(AgentState& state, const signaling::Registered& registered) {
  config::Credentials fresh;
  fresh.device_id = registered.device_id;
  fresh.device_secret = registered.device_secret;
  fresh.unattended_hash = std::exchange(state.set_aside_unattended_hash, std::nullopt);
  if (auto held = state.credentials->current()) {
    fresh.recovery_enabled = held->recovery_enabled;
    fresh.recovery_ticket_id = held->recovery_ticket_id;
    fresh.recovery_username = held->recovery_username;
  }
  VCA_TRY_STATUS(state.credentials->save(fresh));
  announce_online(state, registered.device_id);
  ticket_link::start_pending_ticket_link(state.pending_ticket, registered.device_id, state.credentials);
  return common::ok();
}

void show_worker_notices(AgentState& state, const std::string& viewer_name) {
  const std::string label = viewer_label(viewer_name);
  try {
    std::thread([label] {
      toast::toast_thread(toast::kToastTitle,
                          label + " is now connected to this device. If you did not expect this, disconnect "
                                  "your network or shut down this device immediately.");
    }).detach();
  } catch (const std::system_error&) {
    // A toast that cannot be shown is not reported.
  }
  auto [handle_tx, handle_rx] = common::make_channel<share_banner::WindowHandle>();
  try {
    std::thread([label, tx = std::move(handle_tx)]() mutable {
      share_banner::banner_thread(label, std::move(tx));
    }).detach();
  } catch (const std::system_error&) {
  }
  // The banner reports its handle before its message loop starts; wait for it without a limit.
  share_banner::WindowHandle handle = 0;
  for (;;) {
    if (auto h = handle_rx.receive_for(std::chrono::seconds(1))) {
      handle = *h;
      break;
    }
    if (handle_rx.is_finished()) break;
  }
  state.banner = handle;
}

boost::asio::awaitable<void> handle_session_ready(AgentState& state, const signaling::SessionReady& ready,
                                                  const signaling::SignalingSender& sender) {
  // Only the viewer that admission let in gets a session, and a running session is never replaced
  // unclosed: a stray or repeated "session_ready" is ignored.
  if (!state.admitted_session_id || *state.admitted_session_id != ready.session_id || state.session) {
    VCA_WARN(kTarget, "ignoring session_ready for a session that was not admitted or while one runs",
             {"session", ready.session_id});
    co_return;
  }
  VCA_INFO(kTarget, "session established; starting media", {"session", ready.session_id},
           {"viewer", ready.viewer_name}, {"ice_servers", ready.ice_servers.size()}, {"polite", ready.polite});
  // Built before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  SessionStartRequest request{ready.session_id, state.credentials, ready.viewer_name, ready.ice_servers,
                              sender, state.end_session};
  auto start = state.start_session(std::move(request));
  auto started = co_await std::move(start);
  if (!started) {
    VCA_ERROR(kTarget, "could not start media; ending the session", {"err", started.error()});
    (void)signaling::send_session_message(sender, "close",
                                          {ready.session_id, "the device could not start screen capture"});
    state.admitted_session_id.reset();
    co_return;
  }
  state.session = std::move(*started);
  if (common::is_session_worker()) show_worker_notices(state, ready.viewer_name);
}

// Ends the current session as the viewer's leaving does: the admitted id cleared when it names this
// session, the session closed, the banner closed, and "session ended" with the reason.
boost::asio::awaitable<void> end_session(AgentState& state, const std::string& session_id, const std::string& reason) {
  if (state.admitted_session_id && *state.admitted_session_id == session_id) state.admitted_session_id.reset();
  if (auto session = std::move(state.session)) co_await session->close();
  if (auto banner = std::exchange(state.banner, std::nullopt); banner && *banner != 0)
    share_banner::close_banner(*banner);
  VCA_INFO(kTarget, "session ended", {"session", session_id}, {"reason", reason});
}

// "peer_gone" ends the session it names, admitted or running. One naming any other session is late
// news of one that has ended already (the server may tell of a session the agent ended itself many
// seconds later): acting on it would cut the viewer now connected.
boost::asio::awaitable<void> handle_peer_gone(AgentState& state, const signaling::PeerGone& gone) {
  const bool running = state.session && state.session->session_id() == gone.session_id;
  const bool admitted = state.admitted_session_id && *state.admitted_session_id == gone.session_id;
  if (!running && !admitted) {
    VCA_DEBUG(kTarget, "ignoring peer_gone for a session that is not the current one", {"session", gone.session_id});
    co_return;
  }
  co_await end_session(state, gone.session_id, gone.reason);
}

// Applies the viewer's signal to the current session when it names that session. A description the
// session cannot decode or its peer connection refuses, or a candidate it cannot decode, ends that
// session only: one malformed message from the far side must not take the device offline for every
// later technician.
boost::asio::awaitable<void> handle_signal(AgentState& state, const signaling::SignalIn& signal,
                                           const signaling::SignalingSender& sender) {
  if (!state.session || state.session->session_id() != signal.session_id) co_return;
  auto applying = state.session->apply_signal(signal.payload);
  auto applied = co_await std::move(applying);
  if (applied) co_return;
  VCA_WARN(kTarget, "the viewer's signal was refused; ending the session", {"session", signal.session_id},
           {"err", applied.error()});
  const std::string reason = "the viewer's connection offer was refused";
  // A close that cannot be queued is lost; the session ends all the same.
  (void)signaling::send_session_message(sender, "close", {signal.session_id, reason});
  co_await end_session(state, signal.session_id, reason);
}

}  // namespace

std::string viewer_label(const std::string& viewer_name) {
  std::string_view label = common::trim_unicode_whitespace(viewer_name);
  if (label.empty()) return "Support";
  return std::string(label);
}

common::Status send_hello(AgentState& state, const signaling::SignalingSender& sender) {
  const auto credentials = state.credentials->current();
  if (!credentials) {
    return signaling::send_envelope(sender, "register",
                                    Json{{"name", state.settings.device_name}, {"os", "windows"}, {"version", kAgentVersion}});
  }
  return signaling::send_envelope(sender, "hello",
                                  Json{{"device_id", credentials->device_id},
                                       {"device_secret", credentials->device_secret},
                                       {"name", state.settings.device_name},
                                       {"os", "windows"},
                                       {"role", "agent"},
                                       {"version", kAgentVersion}});
}

common::Status handle_server_error(AgentState& state, const signaling::ServerError& error,
                                   const signaling::SignalingSender& sender) {
  if (error.code != "unauthorized") {
    VCA_WARN(kTarget, "server error", {"code", error.code}, {"message", error.message});
    return common::ok();
  }
  VCA_WARN(kTarget, "credentials rejected; discarding and re-registering", {"message", error.message});
  // From the held copy, which follows the file (a password set or cleared by another process does not
  // come back) and survives a file that cannot be read just now.
  if (auto held = state.credentials->current()) state.set_aside_unattended_hash = held->unattended_hash;
  state.credentials->forget();
  return send_hello(state, sender);
}

boost::asio::awaitable<void> end_failed_session(AgentState& state, const std::string& session_id,
                                                const std::string& reason, const signaling::SignalingSender& sender) {
  // A request from a session that has ended already (by "peer_gone", End Session or an earlier one).
  if (!state.session || state.session->session_id() != session_id) co_return;
  // The server and a viewer still listening learn of the end; a close that cannot be queued is lost.
  (void)signaling::send_session_message(sender, "close", {session_id, reason});
  co_await end_session(state, session_id, reason);
}

boost::asio::awaitable<common::Status> handle_message(AgentState& state, signaling::Envelope envelope,
                                                      const signaling::SignalingSender& sender) {
  const std::string& type = envelope.type;
  Json& data = envelope.data;
  if (type == "registered") {
    auto r = signaling::decode_registered(data);
    if (!r) co_return std::move(r).error();
    co_return handle_registered(state, *r);
  }
  if (type == "hello_ok") {
    auto r = signaling::decode_hello_ok(data);
    if (!r) co_return std::move(r).error();
    announce_online(state, r->device_id);
    ticket_link::start_pending_ticket_link(state.pending_ticket, r->device_id, state.credentials);
    co_return common::ok();
  }
  if (type == "incoming") {
    auto r = signaling::decode_incoming(data);
    if (!r) co_return std::move(r).error();
    co_return admit_viewer(state, *r, sender);
  }
  if (type == "session_ready") {
    auto r = signaling::decode_session_ready(data);
    if (!r) co_return std::move(r).error();
    co_await handle_session_ready(state, *r, sender);
    co_return common::ok();
  }
  if (type == "signal") {
    auto r = signaling::decode_signal_in(std::move(data));
    if (!r) co_return std::move(r).error();
    co_await handle_signal(state, *r, sender);
    co_return common::ok();
  }
  if (type == "peer_gone") {
    auto r = signaling::decode_peer_gone(data);
    if (!r) co_return std::move(r).error();
    co_await handle_peer_gone(state, *r);
    co_return common::ok();
  }
  if (type == "error") {
    auto r = signaling::decode_server_error(data);
    if (!r) co_return std::move(r).error();
    co_return handle_server_error(state, *r, sender);
  }
  if (type == "pong") co_return common::ok();
  VCA_DEBUG(kTarget, "ignoring unknown message", {"msg_type", type});
  co_return common::ok();
}

}  // namespace app
