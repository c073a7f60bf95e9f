// Agent mode: start-up in its fixed order, then the run loop over Ctrl-C, signaling events and the
// chat window's end-session requests.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/channel.h"
#include "main/agent_state.h"
#include "signaling/queues.h"

namespace app {

struct CtrlC {};

struct LoopSources {
  common::Receiver<CtrlC> ctrl_c;
  signaling::EventReceiver events;
  EndSessionReceiver end_session;
};

// Draws the source a pass looks at first: 0 Ctrl-C, 1 signaling, 2 end-session.
using FirstSource = std::function<unsigned()>;

// Serves one source per pass until Ctrl-C (success), the end of the signaling events (success), or an
// error from the introduction or a message's handling (that error).
boost::asio::awaitable<common::Status> run_loop(AgentState& state, signaling::SignalingSender sender,
                                                LoopSources sources, FirstSource first_source);

// The whole of agent mode.
boost::asio::awaitable<common::Status> run_agent();

}  // namespace app
