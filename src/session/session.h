// One viewer's peer session: start (the peer connection with its H.264 track, the capture thread, the
// session's tasks, the six data channels handed to their services, the offer), the viewer's answer and
// candidates, and close.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.h"
#include "common/json.h"
#include "common/result.h"
#include "common/window_line.h"
#include "config/held_credentials.h"
#include "encoder/encoder.h"
#include "session/capture_command.h"
#include "session/capture_thread.h"
#include "session/display_list.h"
#include "session/pointer_forward.h"
#include "signaling/messages.h"
#include "webrtc/peer_connection.h"

namespace session {

// One item asks the core to end a session. The chat window's End Session sends it empty: the current
// session ends. A session that cannot go on sends it with its own id and the reason the server is
// told: its media connection failed or closed (the agent never restarts ICE nor offers again, so that
// connection cannot come back), or its viewer sends more than it reads. Only the session it names ends
// (a request that arrives after that session is gone does nothing).
struct EndSessionRequest {
  std::optional<std::string> session_id;
  std::string reason;
};
using EndSessionSender = common::Sender<EndSessionRequest>;
using EndSessionReceiver = common::Receiver<EndSessionRequest>;

// System lines for the session's chat window.
using ChatNotices = common::Sender<common::WindowLine>;
using ChatNoticesReceiver = common::Receiver<common::WindowLine>;

// What the core needs of a running session.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual const std::string& session_id() const = 0;
  // Applies one signal payload of the viewer (a description or a candidate).
  virtual boost::asio::awaitable<common::Status> apply_signal(const common::json::Json& payload) = 0;
  // Stops capture, closes the peer connection and waits for the capture thread.
  virtual boost::asio::awaitable<void> close() = 0;
};

// The connection-state callback of every session: logs the change and, on Failed or Closed, asks the
// core to end that session (a request that cannot be queued any more is dropped).
void on_connection_state(const std::string& session_id, const EndSessionSender& end_session,
                         webrtc::PeerConnectionState state);

// A channel of the session went past what it may hold for its viewer (its messages not yet handled,
// requests waiting their turn, what waits in its send queue, lines not yet shown): WARN "the viewer
// sends more than it reads; ending the session" {label, bytes}, and the session is asked to end.
void on_overrun(const std::string& session_id, const EndSessionSender& end_session, const std::string& label,
                std::uint64_t bytes);

// The services that own the "transfer", "clipboard", "remediate" and "chat" channels and the
// diagnostics handler of "diagnostics". Each takes its channel at session start and installs what it
// serves; none can fail session start. A member left empty leaves its channel without a handler.
struct ChannelServices {
  std::function<void(const webrtc::DataChannel&)> start_transfer;
  std::function<void(const webrtc::DataChannel&)> start_clipboard;
  std::function<void(const webrtc::DataChannel&, ChatNotices)> start_remediation;
  // Blocks until the window reports; on failure it logs WARN "could not open the chat window" {err}
  // (target velkarion_connect_agent::chat) and releases the notices receiver.
  std::function<void(const webrtc::DataChannel&, std::string viewer_name, EndSessionSender, ChatNoticesReceiver)>
      open_chat_window;
  // Installs the message callback and then the open callback of "diagnostics".
  std::function<void(const webrtc::DataChannel&)> install_diagnostics;
};

struct StartRequest {
  std::string session_id;
  // The agent's held credentials; the technician's unattended-access change goes through them.
  config::SharedHeldCredentials credentials;
  std::string viewer_name;
  std::vector<signaling::IceServer> ice_servers;
  signaling::SignalingSender signaling;
  EndSessionSender end_session;
};

// How a session is built; the defaults are the shipped agent's.
struct StartOptions {
  // Opens the capture thread's video pipeline: the screen of this machine by default; tests give a
  // scripted pipeline. Without a display to open, the capture thread ends and the session keeps its
  // channels without video.
  PipelineFactory capture = system_pipeline_factory();
  // No default: the agent's starter gives the shipped services (main/session_port.cpp).
  ChannelServices services;
  // Host addresses ICE gathers on; empty: the host's addresses with loopback (host_addresses()).
  std::vector<std::string> local_addresses;
  // Creates one data channel; tests replace it to make a creation fail.
  std::function<boost::asio::awaitable<common::Result<webrtc::DataChannel>>(webrtc::PeerConnection, std::string)>
      create_channel;
};

// Builds and starts a session. On failure every part already built is torn down as close does (Stop,
// close of the peer connection, join of the capture thread) before the error is returned; its outermost
// context names the failed step.
boost::asio::awaitable<common::Result<std::unique_ptr<PeerSession>>> start(StartRequest request,
                                                                            StartOptions options = {});

}  // namespace session
