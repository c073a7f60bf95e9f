// Where the agent core hands an admitted viewer over to a peer session, and what it needs of a
// running one: apply the viewer's signals and close it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.h"
#include "common/json.h"
#include "common/result.h"
#include "signaling/messages.h"

namespace app {

// One item asks the core to end the current session (the chat window's End Session).
struct EndSessionRequest {};
using EndSessionSender = common::Sender<EndSessionRequest>;
using EndSessionReceiver = common::Receiver<EndSessionRequest>;

class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual const std::string& session_id() const = 0;
  // Applies one signal payload of the viewer (a description or a candidate).
  virtual boost::asio::awaitable<common::Status> apply_signal(const common::json::Json& payload) = 0;
  // Stops capture, closes the peer connection and waits for the capture thread.
  virtual boost::asio::awaitable<void> close() = 0;
};

struct SessionStartRequest {
  std::string session_id;
  std::filesystem::path credentials_path;
  std::string viewer_name;
  std::vector<signaling::IceServer> ice_servers;
  signaling::SignalingSender signaling;
  EndSessionSender end_session;
};

using SessionStarter =
    std::function<boost::asio::awaitable<common::Result<std::unique_ptr<PeerSession>>>(SessionStartRequest)>;

// The starter of this build's peer sessions.
SessionStarter default_session_starter();

}  // namespace app
