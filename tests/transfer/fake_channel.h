// A scripted channel for paced senders: every frame is recorded as it is queued, and goes once the
// other tasks of the executor had a turn (as a frame waits in the channel's queue), or, while
// `keep_frames` is set, only once the test clears it. A channel that is not open, or set to refuse,
// refuses each frame; one that is not open refuses texts too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfer/paced_send.h"

namespace transfer_test {

template <typename Base>
class FakeChannelOf : public Base {
 public:
  mutable webrtc::DataChannelState state = webrtc::DataChannelState::Open;
  mutable bool refuse = false;
  // Frames go only once this is cleared.
  mutable bool keep_frames = false;
  mutable std::vector<std::vector<std::uint8_t>> frames;
  // Binary frames and texts in the order they were queued: "T" texts and "B<size>" frames.
  mutable std::vector<std::string> order;
  // Runs as each frame is queued, with the number of frames queued before it.
  std::function<void(std::size_t)> on_frame;

  boost::asio::awaitable<common::Status> send_frame(std::span<const std::uint8_t> frame) const override {
    if (on_frame) on_frame(frames.size());
    if (refuse || state != webrtc::DataChannelState::Open) co_return common::make_error("refused");
    frames.emplace_back(frame.begin(), frame.end());
    order.push_back("B" + std::to_string(frame.size()));
    auto executor = co_await boost::asio::this_coro::executor;
    do {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    } while (keep_frames);
    co_return common::ok();
  }

 protected:
  // What a text message's send_text does: queued in order; refused once the channel is not open.
  common::Status queue_text(std::string_view text) const {
    if (state != webrtc::DataChannelState::Open) return common::make_error("the channel is closed");
    order.push_back("T" + std::string(text));
    return common::ok();
  }
};

using FakeChannel = FakeChannelOf<transfer::PacedChannel>;

}  // namespace transfer_test
