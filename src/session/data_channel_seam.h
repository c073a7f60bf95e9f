// What the session's portable logic needs of a data channel: its ready state, whether its send queue
// has room, and sending one text message. The WebRTC adapter provides them; tests provide fakes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
// True while the channel's send queue holds at most its high-water mark (the adapter's
// kMaxBufferedAmount). What the agent sends by itself is current state, and it waits for room: a viewer
// that stops reading gets the newest state once it reads again, not a backlog.
using HasRoom = std::function<bool()>;

// Waits, kDrainWait (20 ms) at a time, while the channel is open and has no room.
boost::asio::awaitable<void> wait_for_room(const ReadChannelState& state, const HasRoom& has_room);

}  // namespace session
