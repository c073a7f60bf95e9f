// What an encoder actually produced over the last second: the frame rate the pipeline achieves and
// the bitrate the stream carries. A software encoder whose own rate control assumes a fixed frame
// rate and stops at its quantiser limits is steered with these figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace encoder {

class RateWindow {
 public:
  explicit RateWindow(int64_t span_ms = 1000) : span_ms_(span_ms) {}

  // One encoded frame at a presentation time in milliseconds (non-decreasing) and its size.
  void add(int64_t time_ms, std::size_t bytes) {
    if (frames_.empty() && !first_ms_) first_ms_ = time_ms;
    last_ms_ = time_ms;
    frames_.push_back({time_ms, bytes});
    bytes_ += bytes;
    while (frames_.size() > 2 && time_ms - frames_.front().time_ms > span_ms_) {
      bytes_ -= frames_.front().bytes;
      frames_.pop_front();
    }
  }

  // Frames per second over the window; 0 until two frames with distinct times were seen.
  double frame_rate() const {
    const int64_t elapsed = elapsed_ms();
    return elapsed > 0 ? 1000.0 * static_cast<double>(frames_.size() - 1) / static_cast<double>(elapsed) : 0;
  }

  // Bits per second over the window: each frame stands for one mean frame interval, so a steady
  // stream of frames of b bytes at f per second reads 8·b·f. 0 until the frame rate is known.
  double bitrate() const {
    const double fps = frame_rate();
    if (fps <= 0) return 0;
    return 8.0 * static_cast<double>(bytes_) * fps / static_cast<double>(frames_.size());
  }

  // True once the window spans at least half its length with enough frames, so a figure is not read
  // off the few slow frames of a start (the first is the whole desktop); a slow stream settles once
  // it has run for two window lengths.
  bool settled() const {
    if (frames_.size() < 3 || elapsed_ms() * 2 < span_ms_) return false;
    return frames_.size() >= kSettledFrames || (first_ms_ && last_ms_ - *first_ms_ >= 2 * span_ms_);
  }

 private:
  static constexpr std::size_t kSettledFrames = 8;
  struct Frame {
    int64_t time_ms;
    std::size_t bytes;
  };
  int64_t elapsed_ms() const { return frames_.size() < 2 ? 0 : frames_.back().time_ms - frames_.front().time_ms; }

  int64_t span_ms_;
  std::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  std::optional<int64_t> first_ms_;
  int64_t last_ms_ = 0;
};

}  // namespace encoder
