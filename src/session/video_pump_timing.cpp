#include "session/video_pump_timing.h"

#include <algorithm>

#include "common/log.h"
#include "session/capture_command.h"

namespace session {

VideoPumpTiming::VideoPumpTiming(Clock now) : now_(std::move(now)) {}

std::chrono::nanoseconds VideoPumpTiming::on_frame() {
  const auto now = now_();
  std::chrono::nanoseconds duration = kFirstDuration;
  if (previous_) {
    // A clock that shows no progress (or steps back) gives zero, which the lower limit turns into 1 ms.
    auto elapsed = now > *previous_ ? std::chrono::nanoseconds(now - *previous_) : std::chrono::nanoseconds(0);
    duration = std::clamp(elapsed, kMinDuration, kMaxDuration);
  }
  previous_ = now;
  return duration;
}

VideoPumpTiming::Next VideoPumpTiming::after_write(const common::Status& written) {
  if (written) return Next::Continue;
  VCA_WARN(kLogTarget, "failed to write a video sample; ending media pump", {"err", written.error()});
  return Next::Stop;
}

void VideoPumpTiming::finished() { VCA_DEBUG(kLogTarget, "video pump finished"); }

}  // namespace session
