// The one gate every binary frame of a payload passes on its way to the viewer: a frame goes only while
// the channel's send queue holds at most 131,072 bytes; otherwise the sender waits 20 ms on a timer (the
// task is suspended, no thread blocked) for as long as the channel stays open. Payloads travel in
// 16,384-byte frames, so one sender keeps at most 147,456 bytes queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "webrtc/peer_connection.h"

namespace transfer {

inline constexpr std::size_t kChunkSize = 16'384;

// What pacing needs of a data channel. send_binary copies the frame into a buffer of its own (the
// caller's bytes are only borrowed). A webrtc::DataChannel serves it (DataChannelPacing); tests fake
// it, timer included.
class PacedChannel {
 public:
  virtual ~PacedChannel() = default;
  virtual std::uint64_t buffered_amount() const = 0;
  virtual webrtc::DataChannelState ready_state() const = 0;
  virtual common::Status send_binary(std::span<const std::uint8_t> frame) const = 0;
  virtual boost::asio::awaitable<void> wait(std::chrono::milliseconds delay) const = 0;
};

// The seam over the WebRTC adapter's channel; the wait is a steady timer on the calling task's executor.
class DataChannelPacing final : public PacedChannel {
 public:
  explicit DataChannelPacing(webrtc::DataChannel channel) : channel_(std::move(channel)) {}
  std::uint64_t buffered_amount() const override;
  webrtc::DataChannelState ready_state() const override;
  common::Status send_binary(std::span<const std::uint8_t> frame) const override;
  boost::asio::awaitable<void> wait(std::chrono::milliseconds delay) const override;

 private:
  webrtc::DataChannel channel_;
};

// A paced channel that also sends text frames (`Seam` declares `send_text`), served by the WebRTC
// adapter's channel: the transfer and the clipboard channels are both one of these.
template <typename Seam>
class DataChannelMessages final : public Seam {
 public:
  explicit DataChannelMessages(webrtc::DataChannel channel) : channel_(channel), pacing_(std::move(channel)) {}
  std::uint64_t buffered_amount() const override { return pacing_.buffered_amount(); }
  webrtc::DataChannelState ready_state() const override { return pacing_.ready_state(); }
  common::Status send_binary(std::span<const std::uint8_t> frame) const override { return pacing_.send_binary(frame); }
  boost::asio::awaitable<void> wait(std::chrono::milliseconds delay) const override { return pacing_.wait(delay); }
  common::Status send_text(std::string_view text) const override { return channel_.send_text(text); }

 private:
  webrtc::DataChannel channel_;
  DataChannelPacing pacing_;
};

enum class PacedResult {
  Sent,
  // The channel was not open when the frame needed room.
  ClosedWhileWaiting,
  // The channel refused the frame.
  SendFailed,
};

// Sends one frame once the channel has room. The buffered amount is read afresh
// before the frame; nothing is cached, so several tasks may pace frames on one channel.
boost::asio::awaitable<PacedResult> paced_send(const PacedChannel& channel, std::span<const std::uint8_t> frame);

// Sends `payload` (borrowed) in consecutive 16,384-byte frames through paced_send, each after the
// previous one was sent; the first result other than Sent ends it. An empty payload sends nothing.
boost::asio::awaitable<PacedResult> paced_send_payload(const PacedChannel& channel,
                                                       std::span<const std::uint8_t> payload);

}  // namespace transfer
