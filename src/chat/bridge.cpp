#include "chat/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/text.h"

namespace chat {

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += common::decode_utf8_at(text, i).second;
  return text.substr(0, i);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += common::decode_utf8_at(text, i).second;
  return n;
}

boost::asio::awaitable<void> on_chat_message(ChatWindowHandle handle, bool is_text, std::vector<std::uint8_t> payload,
                                             webrtc::HeldBytes held) {
  if (!is_text) {
    VCA_WARN(kLogTarget, "chat channel received a binary frame; ignoring");
    co_return;
  }
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!common::is_valid_utf8(text)) {
    VCA_WARN(kLogTarget, "chat message was not valid UTF-8");
    co_return;
  }
  std::string_view kept = first_chars(text, kChatMessageChars);
  if (common::trim_unicode_whitespace(kept).empty()) co_return;
  VCA_INFO(kLogTarget, "chat message received", {"chars", char_count(kept)});
  // The line counts against the channel's bound until the page has run it (and is let go, releasing
  // the count, when the window goes first).
  (void)handle.deliver(ChatLine{std::string(kept)},
                       [count = std::make_shared<webrtc::HeldBytes>(std::move(held))] { count->reset(); });
}

boost::asio::awaitable<void> send_chat_messages(common::Receiver<std::string> outgoing, session::SendText send) {
  for (;;) {
    auto [ec, next] = co_await outgoing.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !next) co_return;
    if (auto sent = send(std::move(*next)); !sent) {
      VCA_WARN(kLogTarget, "failed to send a chat message", {"err", sent.error()});
    }
  }
}

boost::asio::awaitable<void> forward_chat_notices(common::Receiver<common::WindowLine> notices, ChatWindowHandle handle,
                                                  std::function<webrtc::HeldBytes(std::uint64_t)> hold) {
  for (;;) {
    auto [ec, next] = co_await notices.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !next) co_return;
    webrtc::HeldBytes held;
    if (hold) {
      held = hold(webrtc::held_cost(next->text.size()));
      // The bound was met: the channel's overrun ends the session.
      if (!held) continue;
    }
    (void)handle.deliver(SystemLine{"computer", std::move(next->text)},
                         [shown = std::move(next->shown), count = std::make_shared<webrtc::HeldBytes>(std::move(held))] {
                           count->reset();
                           if (shown) shown();
                         });
  }
}

}  // namespace chat
