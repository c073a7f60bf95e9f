#include "chat/open_chat_window.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "chat/bridge.h"
#include "common/log.h"
#include "common/runtime.h"

namespace chat {

namespace {

// The channel's handler holds a clone of the handle; each message's work owns its payload.
struct MessageToPage {
  ChatWindowHandle handle;
  std::function<webrtc::HeldBytes(std::uint64_t)> hold;
  boost::asio::awaitable<void> operator()(bool is_text, std::vector<std::uint8_t> payload) const {
    webrtc::HeldBytes held;
    if (hold) held = hold(webrtc::held_cost(payload.size()));
    return on_chat_message(handle, is_text, std::move(payload), std::move(held));
  }
};

struct DataChannelMessageToPage {
  ChatChannel::MessageHandler handler;
  boost::asio::awaitable<void> operator()(webrtc::DataChannelMessage message) const {
    return handler(message.is_string, std::move(message.data));
  }
};

}  // namespace

void open_chat_window_over(ChatChannel channel, std::string viewer_name, std::function<void()> end_session,
                           common::Receiver<common::WindowLine> notices, boost::asio::any_io_executor executor,
                           const WindowThreadBody& run) {
  auto [outgoing, outgoing_rx] = common::make_channel<std::string>();
  auto started = start_chat_window(std::move(viewer_name), std::move(outgoing), std::move(end_session), run);
  if (!started) {
    VCA_WARN(kLogTarget, "could not open the chat window", {"err", started.error()});
    return;  // the queue's receiver and the notices go with this frame
  }
  boost::asio::co_spawn(executor, send_chat_messages(std::move(outgoing_rx), std::move(channel.send)),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, forward_chat_notices(std::move(notices), *started, channel.hold),
                        boost::asio::detached);
  channel.set_message_handler(MessageToPage{*started, std::move(channel.hold)});
}

void open_chat_window(const webrtc::DataChannel& channel, std::string viewer_name, std::function<void()> end_session,
                      common::Receiver<common::WindowLine> notices) {
  ChatChannel seam;
  seam.send = [channel](std::string text) { return channel.send_text(text); };
  seam.hold = [channel](std::uint64_t bytes) { return channel.hold(bytes); };
  seam.set_message_handler = [channel](ChatChannel::MessageHandler handler) {
    // Nothing the viewer says is answered on the channel: its lines never wait for ours.
    channel.on_message(DataChannelMessageToPage{std::move(handler)}, webrtc::IncomingPace::AsTheyArrive);
  };
  open_chat_window_over(std::move(seam), std::move(viewer_name), std::move(end_session), std::move(notices),
                        common::Runtime::current()->io().get_executor(), run_chat_window);
}

}  // namespace chat
