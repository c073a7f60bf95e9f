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
#include "encoder/encoder.h"
#include "session/capture_command.h"
#include "session/display_list.h"
#include "session/pointer_forward.h"
#include "signaling/messages.h"
#include "webrtc/peer_connection.h"

namespace session {

// One item asks the core to end the current session (the chat window's End Session).
struct EndSessionRequest {};
using EndSessionSender = common::Sender<EndSessionRequest>;
using EndSessionReceiver = common::Receiver<EndSessionRequest>;

// System lines for the session's chat window.
using ChatNotices = common::Sender<std::string>;
using ChatNoticesReceiver = common::Receiver<std::string>;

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

// The capture thread's ends of the session's queues. Releasing them (the body returning) is what tells
// the video pump, the pointer forwarder and the display-list sender that capture is over.
struct CaptureEnds {
  common::Receiver<CaptureCommand> commands;
  common::Sender<encoder::EncodedFrame> frames;
  common::Sender<PointerUpdate> pointer;
  common::Sender<DisplayList> display_lists;
};

// The body of the capture thread "velkarion-capture". It must return on Stop, once every command
// sender is gone, and once a consumer it sends to has gone.
using CaptureBody = std::function<void(CaptureEnds)>;

// The body used until the capture loop over the video pipeline is wired in: it captures nothing and
// only waits for its end conditions, so a session runs without video.
void idle_capture_body(CaptureEnds ends);

// The services that own the "transfer", "clipboard", "remediate" and "chat" channels and the
// diagnostics handler of "diagnostics". Each takes its channel at session start and installs what it
// serves; none can fail session start.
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

// The services of this build: none of them exists yet, so each channel opens without a handler and
// nothing claims to serve it; the chat window reports that it could not be opened.
ChannelServices unavailable_services();

struct StartRequest {
  std::string session_id;
  std::filesystem::path credentials_path;
  std::string viewer_name;
  std::vector<signaling::IceServer> ice_servers;
  signaling::SignalingSender signaling;
  EndSessionSender end_session;
};

// How a session is built; the defaults are the shipped agent's.
struct StartOptions {
  CaptureBody capture = idle_capture_body;
  ChannelServices services = unavailable_services();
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

// The capture thread's join handle: waits with no time limit.
class CaptureThread {
 public:
  CaptureThread() = default;
  explicit CaptureThread(std::thread t) : thread_(std::move(t)) {}
  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&&) noexcept = default;
  // An unjoined thread runs on until one of its own ends.
  ~CaptureThread() {
    if (thread_.joinable()) thread_.detach();
  }
  bool joinable() const { return thread_.joinable(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Threads named "velkarion-capture" that are running now (for tests that prove teardown).
int running_capture_threads();

}  // namespace session
