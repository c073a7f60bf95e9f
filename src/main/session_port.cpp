#include "main/session_port.h"

namespace app {
namespace {

boost::asio::awaitable<common::Result<std::unique_ptr<PeerSession>>> start_session(SessionStartRequest request) {
  auto starting = session::start(std::move(request));
  co_return co_await std::move(starting);
}

}  // namespace

SessionStarter default_session_starter() { return start_session; }

}  // namespace app
