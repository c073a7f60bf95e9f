// What the session's portable logic needs of a data channel: its ready state and sending one text
// message. The WebRTC adapter provides both; tests provide fakes.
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

// Sends one text message on a channel and reports whether the stack accepted it.
using SendText = std::function<common::Status(std::string text)>;
// Reads a channel's current state.
using ReadChannelState = std::function<ChannelState()>;

}  // namespace session
