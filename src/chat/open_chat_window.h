// How a peer session opens its chat window and joins it to the "chat" channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chat/chat_window.h"
#include "common/channel.h"
#include "common/window_line.h"
#include "session/data_channel_seam.h"
#include "webrtc/peer_connection.h"

namespace chat {

// What the window's tasks need of the "chat" channel.
struct ChatChannel {
  session::SendText send;
  // Counts a line of the viewer against the channel's bound until the window has shown it; may be empty.
  std::function<webrtc::HeldBytes(std::uint64_t bytes)> hold;
  using MessageHandler = std::function<boost::asio::awaitable<void>(bool is_text, std::vector<std::uint8_t>)>;
  std::function<void(MessageHandler)> set_message_handler;
};

// Creates the outgoing queue, starts the window thread through `run` and waits for it without limit.
// With a handle: the sending and notice tasks on `executor`, then the channel's message handler. On
// failure WARN "could not open the chat window" {err}; the queue and the notices are released and
// nothing is installed.
void open_chat_window_over(ChatChannel channel, std::string viewer_name, std::function<void()> end_session,
                           common::Receiver<common::WindowLine> notices, boost::asio::any_io_executor executor,
                           const WindowThreadBody& run);

// The same on the session's channel, the process's runtime and the platform's window.
void open_chat_window(const webrtc::DataChannel& channel, std::string viewer_name, std::function<void()> end_session,
                      common::Receiver<common::WindowLine> notices);

}  // namespace chat
