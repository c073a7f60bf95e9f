// The video pump's timing and end rules. The pump writes each encoded frame into the video track as one
// sample whose duration is measured between frame arrivals at the pump: the first frame of a session
// gets 33 ms, every later one the time since the previous arrival, limited to 1..500 ms. A failed write
// ends the pump (and with it the session's video, not the session).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/result.h"

namespace session {

class VideoPumpTiming {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::nanoseconds kFirstDuration = std::chrono::milliseconds(33);
  static constexpr std::chrono::nanoseconds kMinDuration = std::chrono::milliseconds(1);
  static constexpr std::chrono::nanoseconds kMaxDuration = std::chrono::milliseconds(500);

  // The clock is read once per frame; tests pass a fake one.
  explicit VideoPumpTiming(Clock now = [] { return std::chrono::steady_clock::now(); });

  // Call when a frame has been taken from the frame channel: the duration of its sample.
  std::chrono::nanoseconds on_frame();

  enum class Next { Continue, Stop };
  // Call with the result of writing a sample: Stop (after WARN "failed to write a video sample; ending
  // media pump" {err}) when the write failed, Continue otherwise.
  Next after_write(const common::Status& written);

  // Call once when the pump ends, for either reason: DEBUG "video pump finished".
  void finished();

 private:
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

}  // namespace session
