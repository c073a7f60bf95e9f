// Pointer forwarding: the viewer draws the remote pointer itself from "p" messages on the "control"
// channel. Each pointer update from the capture thread becomes one message; the pointer image is sent
// only when it changed, and the newest image seen while the channel was not open goes out with the
// first message after it opens. Each message takes the pointer's state slot of the channel's send
// queue: while a viewer does not read, only the newest position waits there, with the newest image
// not yet delivered, so the viewer gets the current pointer, never a backlog of stale ones. An image
// counts as delivered once a message carrying it went. The first refused message ends forwarding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cursor/cursor.h"
#include "session/data_channel_seam.h"
#include "webrtc/peer_connection.h"

namespace session {

// The pointer image and the pipeline's pointer sample are the cursor module's own records: x and y
// are present together (fractions of the capture region), absent while the pointer is outside the
// captured display; v tells whether it is visible; shape is present when the image changed.
using PointerShape = cursor::PointerShape;
using PointerUpdate = cursor::PointerUpdate;

// The "p" message in compact form, members in the order t, x, y, v, shape (w, h, hx, hy, rgba); x/y
// only with a position, "shape" only when `shape` is given.
std::string encode_pointer_message(const PointerUpdate& update, const PointerShape* shape);

class PointerForwarder {
 public:
  // max_message_size: the largest message the two peers agreed on. A message with the image that would
  // be larger is sent without it (the image is then given up until the next one arrives).
  PointerForwarder(ReadChannelState state, SendState send, size_t max_message_size = webrtc::kMaxMessageSize);

  // Handles one update: puts it in the pointer's slot when the channel is open, else skips it (keeping
  // its image). Returns false when forwarding has ended (the queue refused it); the caller then drops
  // the pointer channel's receiver.
  bool on_update(PointerUpdate update);

  // Call once when forwarding ends, whether the pointer channel ended or a send failed: DEBUG "cursor
  // forwarder finished" {sent, skipped}. Later calls do nothing.
  void finish();

  // Messages put in the slot (a value replaced before it went counts too) and updates skipped.
  uint64_t sent() const { return sent_; }
  uint64_t skipped() const { return skipped_; }

 private:
  ReadChannelState state_;
  SendState send_;
  size_t max_message_size_;
  uint64_t sent_ = 0;
  uint64_t skipped_ = 0;
  std::optional<PointerShape> held_;
  // The newest image is number image_; the newest one a message that went carried is delivered_, which
  // the send queue's callback sets.
  uint64_t image_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> delivered_ = std::make_shared<std::atomic<uint64_t>>(0);
  bool oversize_logged_ = false;
  bool ended_ = false;
  bool finished_ = false;
};

}  // namespace session
