#include "color/color.h"

namespace color {

common::Status check_sizes(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t w, std::uint32_t h) {
  for (std::uint32_t v : {in_w, in_h, w, h}) {
    if (v < 2 || v % 2 != 0 || v > kMaxDimension) {
      return common::make_error(
          "colour converter sizes must be even, at least 2 and at most {} (input {}x{}, output {}x{})",
          kMaxDimension, in_w, in_h, w, h);
    }
  }
  return common::ok();
}

common::Result<std::unique_ptr<ColorConverter>> new_converter(capture::DeviceHandle device, std::uint32_t in_w,
                                                              std::uint32_t in_h, std::uint32_t w, std::uint32_t h) {
  VCA_TRY_STATUS(check_sizes(in_w, in_h, w, h));
  return create_platform_converter(device, in_w, in_h, w, h);
}

common::Result<Nv12Frame> convert(ColorConverter& converter, const capture::Surface& source) {
  return converter.convert(source);
}

}  // namespace color
