// The agent core's side of the signaling conversation: the introduction on every connect and the
// handling of every message the server sends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/agent_state.h"
#include "signaling/messages.h"

namespace app {

// Queues "register" without credentials, "hello" with them.
common::Status send_hello(AgentState& state, const signaling::SignalingSender& sender);

// Handles one inbound envelope to its end; an error ends the agent run. The envelope is taken so that
// a value kept from it (the signal payload) is moved out, never copied.
boost::asio::awaitable<common::Status> handle_message(AgentState& state, signaling::Envelope envelope,
                                                      const signaling::SignalingSender& sender);

// Ends the current session when it is the one named, which cannot go on (its media connection failed
// or closed for good, or its viewer sends more than it reads): "close" for it is queued with `reason`,
// and it ends as "peer_gone" ends it. Any other session id does nothing.
boost::asio::awaitable<void> end_failed_session(AgentState& state, const std::string& session_id,
                                                const std::string& reason, const signaling::SignalingSender& sender);

common::Status handle_server_error(AgentState& state, const signaling::ServerError& error,
                                   const signaling::SignalingSender& sender);

// The label the toast and banner show: the viewer name trimmed, or "Support".
std::string viewer_label(const std::string& viewer_name);

}  // namespace app
