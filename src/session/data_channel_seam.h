// What the session's portable logic needs of a data channel: its ready state, queueing one text
// message, and setting one value of current state. The WebRTC adapter provides them; tests provide fakes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace session {

// A data channel's ready state; NotSetUp when the stack has not created it yet.
enum class ChannelState { Connecting, Open, Closing, Closed, NotSetUp };

// "Connecting", "Open", "Closing", "Closed", "NotSetUp": the form used in log fields.
std::string_view to_string(ChannelState state);

// Queues one text message on a channel's send queue and reports whether the queue took it.
using SendText = std::function<common::Status(std::string text)>;
// Reads a channel's current state.
using ReadChannelState = std::function<ChannelState()>;
// What the agent sends by itself is current state: the value goes in the channel's send queue in place
// of the one that has not gone yet, so a viewer that stops reading gets the newest state once it reads
// again, not a backlog. `sent` runs once this value went to the stack. Fails as SendText.
using SendState = std::function<common::Status(std::string text, std::function<void()> sent)>;

}  // namespace session
