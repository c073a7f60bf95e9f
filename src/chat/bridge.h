// The three pieces that join a session to its chat window: the "chat" channel's message handler (the
// technician's messages become rows on the page), the sending task (what the person types goes to the
// channel) and the notice task (the session's notices become grey system lines).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/chat_window.h"
#include "common/channel.h"
#include "common/window_line.h"
#include "session/data_channel_seam.h"
#include "webrtc/send_queue.h"

namespace chat {

// An incoming message keeps its first 2000 characters (Unicode scalar values).
inline constexpr std::size_t kChatMessageChars = 2000;

// The first `count` scalar values of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t count);
// The number of scalar values of valid UTF-8 `text`.
std::size_t char_count(std::string_view text);

// The "chat" channel's handler for one message: binary and invalid UTF-8 are warned about, blank
// text is dropped silently, anything else is cut, logged (INFO "chat message received" {chars}) and
// delivered untrimmed. `held` (the line's count against the channel's bound) is let go once the page
// has run the line, or the window has gone.
boost::asio::awaitable<void> on_chat_message(ChatWindowHandle handle, bool is_text, std::vector<std::uint8_t> payload,
                                             webrtc::HeldBytes held = {});

// Sends each queued string as one text message until every sender is gone; a failed send is warned
// about ("failed to send a chat message" {err}) and the string is lost.
boost::asio::awaitable<void> send_chat_messages(common::Receiver<std::string> outgoing, session::SendText send);

// Shows each notice as a "computer" system line, unchanged, until every sender is gone; a notice's
// `shown` runs on the window's thread once it was shown. Each notice counts through `hold` (when
// given) until the page has run it, as the viewer's own lines do: what a viewer's requests cause
// in the window is bounded with them. One that the bound no longer takes is not shown.
boost::asio::awaitable<void> forward_chat_notices(common::Receiver<common::WindowLine> notices, ChatWindowHandle handle,
                                                  std::function<webrtc::HeldBytes(std::uint64_t)> hold = {});

}  // namespace chat
