#include "transfer/paced_send.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace transfer {

namespace asio = boost::asio;

std::uint64_t DataChannelPacing::buffered_amount() const { return channel_.buffered_amount(); }

webrtc::DataChannelState DataChannelPacing::ready_state() const { return channel_.ready_state(); }

common::Status DataChannelPacing::send_binary(std::span<const std::uint8_t> frame) const {
  return channel_.send_binary(frame);
}

asio::awaitable<void> DataChannelPacing::wait(std::chrono::milliseconds delay) const {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<PacedResult> paced_send(const PacedChannel& channel, std::span<const std::uint8_t> frame) {
  // The channel's own high-water mark and drain pause, which its replies to requests wait on too.
  while (channel.buffered_amount() > webrtc::kMaxBufferedAmount) {
    if (channel.ready_state() != webrtc::DataChannelState::Open) co_return PacedResult::ClosedWhileWaiting;
    co_await channel.wait(webrtc::kDrainWait);
  }
  co_return channel.send_binary(frame) ? PacedResult::Sent : PacedResult::SendFailed;
}

asio::awaitable<PacedResult> paced_send_payload(const PacedChannel& channel, std::span<const std::uint8_t> payload) {
  for (std::size_t at = 0; at < payload.size(); at += kChunkSize) {
    auto slice = payload.subspan(at, std::min(kChunkSize, payload.size() - at));
    PacedResult r = co_await paced_send(channel, slice);
    if (r != PacedResult::Sent) co_return r;
  }
  co_return PacedResult::Sent;
}

}  // namespace transfer
