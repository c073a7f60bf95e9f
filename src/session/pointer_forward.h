// Pointer forwarding: the viewer draws the remote pointer itself from "p" messages on the "control"
// channel. Each pointer update from the capture thread becomes one message; the pointer image is sent
// only when it changed, and the newest image seen while the channel was not open goes out with the
// first message after it opens. While the channel's send queue has no room (a viewer that does not
// read), only the newest position is kept, with the newest image not yet delivered, and both go out
// together once there is room: the viewer gets the current pointer, never a backlog of stale ones.
// The first failed send ends forwarding for good.
#pragma once

#include <cstddef>
#include <cstdint>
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
  PointerForwarder(ReadChannelState state, SendText send, HasRoom has_room,
                   size_t max_message_size = webrtc::kMaxMessageSize);

  // Handles one update: sends it when the channel has room, else keeps it in place of the one kept
  // before. Returns false when forwarding has ended (the send failed); the caller then drops the
  // pointer channel's receiver.
  bool on_update(PointerUpdate update);
  // Sends the update kept for want of room, once there is room. False as on_update.
  bool flush();
  // True while an update is kept for want of room: the caller calls flush() every kDrainWait.
  bool holding() const { return pending_.has_value(); }

  // Call once when forwarding ends, whether the pointer channel ended or a send failed: DEBUG "cursor
  // forwarder finished" {sent, skipped}. Later calls do nothing.
  void finish();

  uint64_t sent() const { return sent_; }
  uint64_t skipped() const { return skipped_; }

 private:
  bool send(const PointerUpdate& update);

  ReadChannelState state_;
  SendText send_;
  HasRoom has_room_;
  size_t max_message_size_;
  uint64_t sent_ = 0;
  uint64_t skipped_ = 0;
  std::optional<PointerShape> held_;
  bool delivered_ = false;
  std::optional<PointerUpdate> pending_;  // position and visibility only: the image is held_
  bool oversize_logged_ = false;
  bool ended_ = false;
  bool finished_ = false;
};

}  // namespace session
