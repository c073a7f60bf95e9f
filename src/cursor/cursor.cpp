#include "cursor/cursor.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"

namespace cursor {

std::optional<RgbaImage> shape_to_rgba(std::span<const std::uint8_t> bytes, const capture::PointerShapeInfo& info) {
  const std::uint64_t w = info.width;
  const std::uint64_t h = info.height;
  const std::uint64_t p = info.pitch;
  const std::uint64_t len = bytes.size();
  if (w == 0 || h == 0 || w * h > kMaxPointerPixels) {
    VCA_DEBUG(kLogTarget, "refusing an implausibly large cursor", {"width", info.width}, {"height", info.height});
    return std::nullopt;
  }
  RgbaImage img;
  img.width = info.width;
  switch (info.type) {
    case capture::kPointerMonochrome: {
      const std::uint64_t rows = h / 2;
      if (p < (w + 7) / 8 || len < rows * p * 2) return std::nullopt;
      img.height = static_cast<std::uint32_t>(rows);
      img.pixels.resize(w * rows * 4);
      std::uint8_t* out = img.pixels.data();
      for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* and_line = bytes.data() + r * p;
        const std::uint8_t* xor_line = bytes.data() + (r + rows) * p;
        for (std::uint64_t c = 0; c < w; ++c) {
          const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (c % 8));
          const bool a = (and_line[c / 8] & bit) != 0;
          const bool x = (xor_line[c / 8] & bit) != 0;
          if (x) {  // white, and screen inversion shown as white
            out[0] = out[1] = out[2] = out[3] = 255;
          } else if (a) {  // transparent
            out[0] = out[1] = out[2] = out[3] = 0;
          } else {  // black
            out[0] = out[1] = out[2] = 0;
            out[3] = 255;
          }
          out += 4;
        }
      }
      return img;
    }
    case capture::kPointerColor:
    case capture::kPointerMaskedColor: {
      if (p < w * 4 || len < h * p) return std::nullopt;
      const bool masked = info.type == capture::kPointerMaskedColor;
      img.height = info.height;
      img.pixels.resize(w * h * 4);
      std::uint8_t* out = img.pixels.data();
      for (std::uint64_t r = 0; r < h; ++r) {
        const std::uint8_t* src = bytes.data() + r * p;
        for (std::uint64_t c = 0; c < w; ++c, src += 4, out += 4) {
          if (masked && src[3] != 0) {
            out[0] = out[1] = out[2] = out[3] = 255;
          } else {
            out[0] = src[2];
            out[1] = src[1];
            out[2] = src[0];
            out[3] = masked ? 255 : src[3];
          }
        }
      }
      return img;
    }
    default:
      return std::nullopt;
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

double normalise_coordinate(std::int32_t value, std::int32_t extent) {
  const double denominator = static_cast<double>(std::max(extent, 2)) - 1.0;
  // std::round rounds halves away from zero.
  return std::round(10000.0 * static_cast<double>(value) / denominator) / 10000.0;
}

PointerSampler::PointerSampler(Clock::time_point opened) : last_sample_(opened - kPositionSpacing) {}

void PointerSampler::sample(const capture::PointerSample& s, const capture::CaptureRegion& region,
                            Clock::time_point now, const ShapeReader& read_shape) {
  const bool same = s.x == last_x_ && s.y == last_y_ && s.visible == last_visible_;
  const bool too_soon = now - last_sample_ < kPositionSpacing;
  std::optional<capture::PointerShapeData> raw;
  if (s.shape_changed) {
    if (read_shape) raw = read_shape();
  } else if (same || too_soon) {
    return;
  }

  PointerUpdate update;
  const bool inside = s.x >= 0 && s.x < region.width && s.y >= 0 && s.y < region.height;
  if (inside) {
    update.x = normalise_coordinate(s.x, region.width);
    update.y = normalise_coordinate(s.y, region.height);
  }
  update.v = s.visible && inside;
  if (raw) {
    if (auto img = shape_to_rgba(raw->bytes, raw->info)) {
      PointerShape shape;
      shape.w = img->width;
      shape.h = img->height;
      shape.hx = static_cast<std::uint32_t>(std::max(0, raw->info.hotspot_x));
      shape.hy = static_cast<std::uint32_t>(std::max(0, raw->info.hotspot_y));
      shape.rgba = base64_encode(img->pixels);
      update.shape = std::move(shape);
    }
  }
  pending_ = std::move(update);
  last_x_ = s.x;
  last_y_ = s.y;
  last_visible_ = s.visible;
  last_sample_ = now;
}

std::optional<PointerUpdate> PointerSampler::take() {
  std::optional<PointerUpdate> out = std::move(pending_);
  pending_.reset();
  return out;
}

}  // namespace cursor
