// BGRA -> NV12 with scaling on system memory by libyuv. libyuv's "ARGB" is B, G, R, A in memory, which
// is what XShm delivers on a little-endian 32-bit visual (and what DXGI's BGRA is).
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "color/color.h"
#include "common/log.h"

namespace color {
namespace {

class LibyuvConverter final : public ColorConverter {
 public:
  LibyuvConverter(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t w, std::uint32_t h)
      : ColorConverter(in_w, in_h, w, h) {
    y_.assign(std::size_t{w} * h, 0);
    uv_.assign(std::size_t{w} * (h / 2), 128);
    if (in_w != w || in_h != h) {
      stage_y_.assign(std::size_t{in_w} * in_h, 0);
      stage_uv_.assign(std::size_t{in_w} * (in_h / 2), 128);
    }
  }

  common::Result<Nv12Frame> convert(const capture::Surface& s) override {
    if (s.pixels == nullptr) return common::Error("the captured surface has no system-memory pixels");
    if (s.width <= 0 || s.height <= 0) return common::make_error("the captured surface is empty ({}x{})", s.width, s.height);
    if (s.stride < static_cast<std::size_t>(s.width) * 4 || s.stride > static_cast<std::size_t>(INT_MAX)) {
      return common::make_error("the captured surface has an invalid row pitch ({} bytes for {} pixels)", s.stride,
                                s.width);
    }
    const int in_w = static_cast<int>(input_width());
    const int in_h = static_cast<int>(input_height());
    const std::uint8_t* src = s.pixels;
    int src_stride = static_cast<int>(s.stride);
    if (s.width < in_w || s.height < in_h) {
      // The surface is smaller than what the converter reads (an odd desktop rounded up to even): copy
      // what exists and repeat the last column and row, so nothing is read outside the image.
      pad_.resize(static_cast<std::size_t>(in_w) * in_h * 4);
      const int cw = std::min(s.width, in_w);
      const int ch = std::min(s.height, in_h);
      for (int r = 0; r < in_h; ++r) {
        const std::uint8_t* from = s.pixels + static_cast<std::size_t>(std::min(r, ch - 1)) * s.stride;
        std::uint8_t* to = pad_.data() + static_cast<std::size_t>(r) * in_w * 4;
        std::memcpy(to, from, static_cast<std::size_t>(cw) * 4);
        for (int c = cw; c < in_w; ++c) std::memcpy(to + c * 4, from + (cw - 1) * 4, 4);
      }
      src = pad_.data();
      src_stride = in_w * 4;
    }
    const int w = static_cast<int>(width());
    const int h = static_cast<int>(height());
    if (stage_y_.empty()) {
      if (libyuv::ARGBToNV12(src, src_stride, y_.data(), w, uv_.data(), w, w, h) != 0) {
        return common::Error("ARGBToNV12 failed");
      }
    } else {
      if (libyuv::ARGBToNV12(src, src_stride, stage_y_.data(), in_w, stage_uv_.data(), in_w, in_w, in_h) != 0) {
        return common::Error("ARGBToNV12 failed");
      }
      if (libyuv::NV12Scale(stage_y_.data(), in_w, stage_uv_.data(), in_w, in_w, in_h, y_.data(), w, uv_.data(), w, w,
                            h, libyuv::kFilterBilinear) != 0) {
        return common::Error("NV12Scale failed");
      }
    }
    Nv12Frame out;
    out.y = y_.data();
    out.y_stride = width();
    out.uv = uv_.data();
    out.uv_stride = width();
    out.width = width();
    out.height = height();
    return out;
  }

 private:
  std::vector<std::uint8_t> y_, uv_, stage_y_, stage_uv_, pad_;
};

}  // namespace

common::Result<std::unique_ptr<ColorConverter>> create_platform_converter(capture::DeviceHandle, std::uint32_t in_w,
                                                                          std::uint32_t in_h, std::uint32_t w,
                                                                          std::uint32_t h) {
  std::unique_ptr<ColorConverter> c = std::make_unique<LibyuvConverter>(in_w, in_h, w, h);
  VCA_INFO(kLogTarget, "colour converter ready (BGRA to NV12)", {"input_width", in_w}, {"input_height", in_h},
           {"width", w}, {"height", h}, {"fps", 30});
  return c;
}

}  // namespace color
