#include "main/session_port.h"

namespace app {

// Peer sessions are not part of this build yet; saying so makes the core answer "close" to the
// viewer instead of pretending a session runs.
SessionStarter default_session_starter() {
  return [](SessionStartRequest) -> boost::asio::awaitable<common::Result<std::unique_ptr<PeerSession>>> {
    co_return common::Error("peer sessions are not available in this build yet");
  };
}

}  // namespace app
