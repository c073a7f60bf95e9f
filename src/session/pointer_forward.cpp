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

PointerForwarder::PointerForwarder(ReadChannelState state, SendState send, size_t max_message_size)
    : state_(std::move(state)), send_(std::move(send)), max_message_size_(max_message_size) {}

bool PointerForwarder::on_update(PointerUpdate update) {
  if (ended_) return false;
  if (update.shape) {
    held_ = std::move(update.shape);
    update.shape.reset();
    ++image_;
  }
  const ChannelState state = state_ ? state_() : ChannelState::NotSetUp;
  if (state != ChannelState::Open) {
    if (skipped_ == 0)
      VCA_DEBUG(kLogTarget, "control channel not open yet; cursor update held", {"state", to_string(state)});
    ++skipped_;
    return true;
  }

  // The image goes with every message until one carrying it went: a value replaced in the slot before
  // it went took the image with it.
  const PointerShape* shape = held_ && delivered_->load() < image_ ? &*held_ : nullptr;
  std::string text = encode_pointer_message(update, shape);
  if (shape != nullptr && text.size() > max_message_size_) {
    // The stack refuses a message over the agreed size, which would end pointer forwarding and, with
    // it, the video. Send the position alone and give this image up; a later image tries again.
    if (!oversize_logged_) {
      VCA_WARN(kLogTarget, "cursor image too large for one message; sending the position without it",
               {"bytes", text.size()}, {"max", max_message_size_});
      oversize_logged_ = true;
    }
    delivered_->store(image_);
    shape = nullptr;
    text = encode_pointer_message(update, nullptr);
  }

  std::function<void()> went;
  if (shape != nullptr) {
    went = [delivered = delivered_, image = image_, bytes = text.size()] {
      uint64_t seen = delivered->load();
      while (seen < image && !delivered->compare_exchange_weak(seen, image)) {
      }
      VCA_DEBUG(kLogTarget, "cursor shape delivered", {"bytes", bytes});
    };
  }
  auto result = send_(std::move(text), std::move(went));
  if (!result) {
    VCA_WARN(kLogTarget, "cursor send failed; stopping pointer updates", {"err", result.error()}, {"sent", sent_});
    ended_ = true;
    return false;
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
