// Colour conversion: the captured BGRA desktop image becomes the NV12 picture the encoder reads,
// scaled at the same time when the picture is smaller than the desktop (the quality tiers).
//
// Seam contract (for the video pipeline and its fakes):
// - A converter is made for fixed sizes: input_width x input_height pixels are read from each
//   captured surface and scaled into a width x height NV12 picture. All four sizes must be even and
//   at least 2 (the pipeline rounds odd desktop sizes up); other sizes are refused.
// - A captured surface may be smaller than the input size (an odd desktop, 1365 wide, read as 1366):
//   the converter never reads outside the surface; the missing column/row repeats the edge pixel.
// - convert() returns the converter's own NV12 picture, overwritten by the next conversion and valid
//   until then or until the converter is destroyed. A failed conversion leaves the converter usable.
// - One thread uses a converter (the capture thread); it shares the capture device (DeviceHandle).
//
// Implementations: color_win.cpp (Direct3D 11 video processor on the capture device, NV12 texture),
// color_linux.cpp (libyuv on system memory, NV12 planes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "capture/capture.h"
#include "common/result.h"

namespace color {

inline constexpr std::string_view kLogTarget = "velkarion_connect_agent::color";
// Larger than any texture Direct3D 11 can hold; also bounds the Linux buffers.
inline constexpr std::uint32_t kMaxDimension = 16384;

// The NV12 picture of one conversion. On Windows `native` is the converter's ID3D11Texture2D* (NV12,
// borrowed) and the plane pointers are null; on Linux `y` holds height rows of y_stride bytes and `uv`
// height / 2 rows of uv_stride bytes (U, V interleaved), and `native` is null.
struct Nv12Frame {
  void* native = nullptr;
  const std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  const std::uint8_t* uv = nullptr;
  std::size_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ColorConverter {
 public:
  virtual ~ColorConverter() = default;
  virtual common::Result<Nv12Frame> convert(const capture::Surface& source) = 0;
  std::uint32_t input_width() const { return input_width_; }
  std::uint32_t input_height() const { return input_height_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 protected:
  ColorConverter(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t w, std::uint32_t h)
      : input_width_(in_w), input_height_(in_h), width_(w), height_(h) {}

 private:
  std::uint32_t input_width_, input_height_, width_, height_;
};

// The size contract above; an error names the four sizes.
common::Status check_sizes(std::uint32_t input_width, std::uint32_t input_height, std::uint32_t width,
                           std::uint32_t height);

// Checks the sizes, then builds the platform converter on the capture device.
common::Result<std::unique_ptr<ColorConverter>> new_converter(capture::DeviceHandle device, std::uint32_t input_width,
                                                              std::uint32_t input_height, std::uint32_t width,
                                                              std::uint32_t height);
common::Result<Nv12Frame> convert(ColorConverter& converter, const capture::Surface& source);

// The platform converter (sizes already checked); defined in color_win.cpp / color_linux.cpp.
common::Result<std::unique_ptr<ColorConverter>> create_platform_converter(capture::DeviceHandle device,
                                                                          std::uint32_t input_width,
                                                                          std::uint32_t input_height,
                                                                          std::uint32_t width, std::uint32_t height);

}  // namespace color
