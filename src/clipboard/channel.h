// What the clipboard needs of its "clipboard" data channel: paced payload frames, queued text frames
// for the JSON messages, and one lock that keeps two copies' frames apart.
#pragma once

#include <string_view>

#include "common/async_lock.h"
#include "common/result.h"
#include "transfer/paced_send.h"
#include "webrtc/send_queue.h"

namespace clipboard {

class ClipboardChannel : public transfer::PacedChannel {
 public:
  // Queues one text frame; fails when the channel takes nothing more (closed, or its bound was met).
  virtual common::Status send_text(std::string_view text) const = 0;
  // Counts `bytes` against the channel's bound while the result lives; empty once the bound was met.
  virtual webrtc::HeldBytes hold(std::uint64_t bytes) const = 0;

  // Held by a sender for the whole of one copy ("clip", payload, "end"). Binary frames carry no
  // number, so the viewer could not tell two interleaved copies apart. One object per channel.
  common::AsyncLock& copy_lock() const { return copy_lock_; }

 private:
  mutable common::AsyncLock copy_lock_;
};

}  // namespace clipboard
