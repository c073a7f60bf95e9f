// Where the agent core hands an admitted viewer over to a peer session, and what it needs of a
// running one: apply the viewer's signals and close it. The session itself lives in src/session.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "session/session.h"

namespace app {

using EndSessionRequest = session::EndSessionRequest;
using EndSessionSender = session::EndSessionSender;
using EndSessionReceiver = session::EndSessionReceiver;
using PeerSession = session::PeerSession;
using SessionStartRequest = session::StartRequest;

using SessionStarter =
    std::function<boost::asio::awaitable<common::Result<std::unique_ptr<PeerSession>>>(SessionStartRequest)>;

// The starter of this build's peer sessions: session::start with the shipped defaults and the service
// of every channel (diagnostics, file transfer, clipboard sharing, repairs, the chat window).
SessionStarter default_session_starter();

}  // namespace app
