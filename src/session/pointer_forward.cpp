#include "session/pointer_forward.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "session/capture_command.h"

namespace session {

std::string encode_pointer_message(const PointerUpdate& update, const PointerShape* shape) {
  nlohmann::ordered_json j;
  j["t"] = "p";
  if (update.x && update.y) {
    j["x"] = *update.x;
    j["y"] = *update.y;
  }
  j["v"] = update.v;
  if (shape != nullptr) {
    nlohmann::ordered_json s;
    s["w"] = shape->w;
    s["h"] = shape->h;
    s["hx"] = shape->hx;
    s["hy"] = shape->hy;
    s["rgba"] = shape->rgba;
    j["shape"] = std::move(s);
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PointerForwarder::PointerForwarder(ReadChannelState state, SendText send, HasRoom has_room, size_t max_message_size)
    : state_(std::move(state)), send_(std::move(send)), has_room_(std::move(has_room)),
      max_message_size_(max_message_size) {}

bool PointerForwarder::on_update(PointerUpdate update) {
  if (ended_) return false;
  if (update.shape) {
    held_ = std::move(update.shape);
    update.shape.reset();
    delivered_ = false;
  }
  pending_ = std::move(update);
  return flush();
}

bool PointerForwarder::flush() {
  if (ended_) return false;
  if (!pending_) return true;
  const ChannelState state = state_ ? state_() : ChannelState::NotSetUp;
  if (state != ChannelState::Open) {
    if (skipped_ == 0)
      VCA_DEBUG(kLogTarget, "control channel not open yet; cursor update held", {"state", to_string(state)});
    ++skipped_;
    pending_.reset();
    return true;
  }
  if (has_room_ && !has_room_()) return true;
  PointerUpdate update = std::move(*pending_);
  pending_.reset();
  return send(update);
}

bool PointerForwarder::send(const PointerUpdate& update) {
  const PointerShape* shape = !delivered_ && held_ ? &*held_ : nullptr;

  std::string text = encode_pointer_message(update, shape);
  if (shape != nullptr && text.size() > max_message_size_) {
    // The stack refuses a message over the agreed size, which would end pointer forwarding and, with
    // it, the video. Send the position alone and give this image up; a later image tries again.
    if (!oversize_logged_) {
      VCA_WARN(kLogTarget, "cursor image too large for one message; sending the position without it",
               {"bytes", text.size()}, {"max", max_message_size_});
      oversize_logged_ = true;
    }
    delivered_ = true;
    shape = nullptr;
    text = encode_pointer_message(update, nullptr);
  }

  auto result = send_(text);
  if (!result) {
    VCA_WARN(kLogTarget, "cursor send failed; stopping pointer updates", {"err", result.error()}, {"sent", sent_});
    ended_ = true;
    return false;
  }
  if (shape != nullptr) {
    delivered_ = true;
    VCA_DEBUG(kLogTarget, "cursor shape delivered", {"bytes", text.size()});
  }
  ++sent_;
  return true;
}

void PointerForwarder::finish() {
  if (finished_) return;
  finished_ = true;
  ended_ = true;
  VCA_DEBUG(kLogTarget, "cursor forwarder finished", {"sent", sent_}, {"skipped", skipped_});
}

}  // namespace session
