// Synthetic NV12 pictures for encoder tests: a desktop-like pattern with a moving block, or a busy
// scrolling texture that costs bits at every frame.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/transform.h"

namespace encoder_test {

class SyntheticNv12 {
 public:
  SyntheticNv12(uint32_t width, uint32_t height)
      : width_(width), height_(height), y_(size_t{width} * height), uv_(size_t{width} * (height / 2)) {}

  void set_detail(bool detail) { detail_ = detail; }

  void draw(int index) {
    uint32_t seed = 0x9e3779b9u * static_cast<uint32_t>(index + 1);
    for (uint32_t r = 0; r < height_; ++r) {
      uint8_t* row = y_.data() + size_t{r} * width_;
      for (uint32_t c = 0; c < width_; ++c) {
        uint8_t v;
        if (detail_) {
          // A fine texture scrolling diagonally, plus noise: every frame is expensive to code.
          seed = seed * 1664525u + 1013904223u;
          v = static_cast<uint8_t>(((c + 3 * index) * 7 ^ (r + 2 * index) * 13) + (seed >> 31));
        } else {
          // Text-like rows on a light background, and a dark block that moves 8 pixels a frame.
          v = ((r / 4) % 4 == 0 && (c / 3) % 5 != 0) ? 40 : 230;
          const uint32_t bx = (static_cast<uint32_t>(index) * 8) % (width_ > 64 ? width_ - 64 : 1);
          if (c >= bx && c < bx + 64 && r >= height_ / 3 && r < height_ / 3 + 64) v = 16;
        }
        row[c] = v;
      }
    }
    for (uint32_t r = 0; r < height_ / 2; ++r) {
      uint8_t* row = uv_.data() + size_t{r} * width_;
      for (uint32_t c = 0; c < width_; c += 2) {
        row[c] = static_cast<uint8_t>(128 + ((c / 16 + static_cast<uint32_t>(index)) % 8));
        row[c + 1] = static_cast<uint8_t>(128 - ((r / 16) % 8));
      }
    }
  }

  encoder::Nv12Frame frame() const {
    encoder::Nv12Frame f;
    f.width = width_;
    f.height = height_;
    f.y = y_.data();
    f.y_stride = width_;
    f.uv = uv_.data();
    f.uv_stride = width_;
    return f;
  }

 private:
  uint32_t width_, height_;
  std::vector<uint8_t> y_, uv_;
  bool detail_ = false;
};

}  // namespace encoder_test
