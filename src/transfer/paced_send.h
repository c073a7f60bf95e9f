// How a payload's binary frames go to the viewer: through the channel's one send queue, one frame at a
// time, the next one queued only once the last one went to the stack. The queue alone decides when a
// frame goes (while the stack holds at most 131,072 bytes); a sender that keeps one frame in it leaves
// room for everything else on the channel, so an answer waits behind at most one frame. Payloads travel
// in 16,384-byte frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "webrtc/peer_connection.h"

namespace transfer {

inline constexpr std::size_t kChunkSize = 16'384;

// What a paced sender needs of a data channel. A webrtc::DataChannel serves it (DataChannelMessages);
// tests fake it.
class PacedChannel {
 public:
  virtual ~PacedChannel() = default;
  // Queues one frame (copied; the caller's bytes are only borrowed until this completes) behind
  // everything queued before it, and completes once it went to the stack; an error when it never will
  // (the channel closed, its bound was met, or the stack refused it).
  virtual boost::asio::awaitable<common::Status> send_frame(std::span<const std::uint8_t> frame) const = 0;
};

// A paced channel that also queues text messages (`Seam` declares `send_text`), served by the WebRTC
// adapter's channel: the transfer and the clipboard channels are both one of these.
template <typename Seam>
class DataChannelMessages : public Seam {
 public:
  explicit DataChannelMessages(webrtc::DataChannel channel) : channel_(std::move(channel)) {}
  boost::asio::awaitable<common::Status> send_frame(std::span<const std::uint8_t> frame) const override {
    return channel_.send_frame(frame);
  }
  common::Status send_text(std::string_view text) const override { return channel_.send_text(text); }

 protected:
  webrtc::DataChannel channel_;
};

// Sends `payload` (borrowed) in consecutive 16,384-byte frames, each once the previous one went; the
// first frame that does not go ends it with that frame's error. An empty payload sends nothing.
boost::asio::awaitable<common::Status> paced_send_payload(const PacedChannel& channel,
                                                          std::span<const std::uint8_t> payload);

}  // namespace transfer
