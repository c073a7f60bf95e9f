// Pointer sampling: turns the pointer metadata that capture attaches to a frame into a PointerUpdate
// (position as fractions of the captured display, visibility, and the image as RGBA when it changed).
// The viewer draws the pointer itself; the video carries none. No platform call here: the raw image is
// read by capture::read_pointer_shape and handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.h"

namespace cursor {

inline constexpr std::string_view kLogTarget = "velkarion_connect_agent::cursor";

// Largest accepted image, in pixels (256 x 256).
inline constexpr std::uint32_t kMaxPointerPixels = 65536;
// Position-only updates are spaced at least this far apart.
inline constexpr std::chrono::nanoseconds kPositionSpacing{8'000'000};

struct PointerShape {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t hx = 0;
  std::uint32_t hy = 0;
  std::string rgba;  // standard Base64 (with padding) of w * h * 4 bytes: R, G, B, A, rows from the top
  bool operator==(const PointerShape&) const = default;
};

struct PointerUpdate {
  std::string t = "p";
  std::optional<double> x;  // 0..1, four decimals; x and y are present together
  std::optional<double> y;
  bool v = false;           // visible and inside the captured display
  std::optional<PointerShape> shape;  // present only when the image changed and could be converted
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// Decodes a raw pointer image (monochrome, colour or masked colour) into RGBA. Nothing for an empty or
// implausibly large image (DEBUG "refusing an implausibly large cursor"), an unknown type, too few
// bytes, or a pitch smaller than one row of the image (which would make rows overlap and the last one
// run past the data).
std::optional<RgbaImage> shape_to_rgba(std::span<const std::uint8_t> bytes, const capture::PointerShapeInfo& info);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);

// x' = round(10000 * x / (max(extent, 2) - 1)) / 10000, halves away from zero.
double normalise_coordinate(std::int32_t value, std::int32_t extent);

// The pipeline's pointer state. One per pipeline, used on the capture thread only; `now` is passed in
// so the 8 ms spacing is testable with a fake clock.
class PointerSampler {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the current frame's raw image (capture::read_pointer_shape in the pipeline).
  using ShapeReader = std::function<std::optional<capture::PointerShapeData>()>;

  // `opened` is the instant the pipeline was opened: the first sample is never "too soon".
  explicit PointerSampler(Clock::time_point opened);

  // Applies one frame's sample against the captured region. A changed shape is always sampled; a
  // position-only sample is dropped when nothing changed or less than 8 ms passed since the last
  // stored one. Never fails: an unreadable or refused image leaves the update without a shape.
  void sample(const capture::PointerSample& sample, const capture::CaptureRegion& region, Clock::time_point now,
              const ShapeReader& read_shape);

  // The newest stored update, if any; none is pending afterwards.
  std::optional<PointerUpdate> take();
  const std::optional<PointerUpdate>& pending() const { return pending_; }

 private:
  std::optional<PointerUpdate> pending_;
  std::int32_t last_x_ = std::numeric_limits<std::int32_t>::min();
  std::int32_t last_y_ = std::numeric_limits<std::int32_t>::min();
  bool last_visible_ = false;
  Clock::time_point last_sample_;
};

}  // namespace cursor
