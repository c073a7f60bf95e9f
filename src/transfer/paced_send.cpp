#include "transfer/paced_send.h"

#include <algorithm>

namespace transfer {

boost::asio::awaitable<common::Status> paced_send_payload(const PacedChannel& channel,
                                                          std::span<const std::uint8_t> payload) {
  for (std::size_t at = 0; at < payload.size(); at += kChunkSize) {
    auto slice = payload.subspan(at, std::min(kChunkSize, payload.size() - at));
    auto sent = co_await channel.send_frame(slice);
    if (!sent) co_return sent;
  }
  co_return common::ok();
}

}  // namespace transfer
