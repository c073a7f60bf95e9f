// The paced test channel of the transfer tests, extended for the clipboard: text frames, one ordered
// record of text and binary frames as they were queued, and a hook that can refuse (or react to) a
// binary frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clipboard/channel.h"
#include "clipboard/handler.h"
#include "clipboard/message.h"
#include "clipboard/service.h"
#include "clipboard/state.h"
#include "transfer/fake_channel.h"

namespace clipboard::test {

struct Frame {
  bool is_text = false;
  std::string text;      // a text frame
  std::size_t size = 0;  // a binary frame's length
  std::uint8_t first = 0;
};

class FakeChannel : public transfer_test::FakeChannelOf<ClipboardChannel> {
  using Base = transfer_test::FakeChannelOf<ClipboardChannel>;

 public:
  boost::asio::awaitable<common::Status> send_frame(std::span<const std::uint8_t> frame) const override {
    if (on_binary) {
      auto s = on_binary(binary_sizes().size());
      if (!s) co_return s;
    }
    if (refuse || state != webrtc::DataChannelState::Open) co_return co_await Base::send_frame(frame);
    sent.push_back(Frame{false, {}, frame.size(), frame.empty() ? std::uint8_t{0} : frame[0]});
    co_return co_await Base::send_frame(frame);
  }

  common::Status send_text(std::string_view text) const override {
    if (refuse_text && refuse_text(text)) return common::Error("the channel is closed");
    auto queued = queue_text(text);
    if (queued) sent.push_back(Frame{true, std::string(text)});
    return queued;
  }

  webrtc::HeldBytes hold(std::uint64_t bytes) const override { return webrtc::HeldBytes(bound, bytes); }

  // The channel's bound, as wide as the agent makes a clipboard channel's.
  std::shared_ptr<webrtc::ChannelBound> bound =
      std::make_shared<webrtc::ChannelBound>(webrtc::kMaxHeldBytes + service::kLargestIncomingCopyCost);

  // The messages of the text frames, in order.
  std::vector<Message> messages() const {
    std::vector<Message> out;
    for (const auto& f : sent)
      if (f.is_text) out.push_back(*read_message(f.text));
    return out;
  }
  std::vector<std::size_t> binary_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& f : sent)
      if (!f.is_text) out.push_back(f.size);
    return out;
  }

  // Every frame sent, text and binary, in order.
  mutable std::vector<Frame> sent;
  // Called with the number of binary frames sent so far; a failure refuses this frame.
  std::function<common::Status(std::size_t)> on_binary;
  std::function<bool(std::string_view)> refuse_text;
};

inline ClipContent text_copy(const std::string& text) {
  return ClipContent{std::vector<std::uint8_t>(text.begin(), text.end()), text, ClipFormat::Text};
}

inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Runs the outbound task over `snapshots` until the queue ends.
inline void forward(std::vector<ClipContent> snapshots, std::shared_ptr<ClipboardState> state,
                    std::shared_ptr<FakeChannel> channel) {
  auto [tx, rx] = make_snapshot_queue();
  for (auto& s : snapshots) tx.send(std::move(s));
  tx.reset();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, service::forward_copies(std::move(rx), std::move(state), std::move(channel)), rethrow);
  io.run();
}

}  // namespace clipboard::test
