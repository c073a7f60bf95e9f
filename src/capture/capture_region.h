// The captured display's rectangle in virtual-screen pixels (every region capture produces has a
// positive width and height). Capture produces it, the session passes it
// on, and the input injector maps the viewer's 0..1 positions through it.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace capture {

struct CaptureRegion {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;

  friend bool operator==(const CaptureRegion&, const CaptureRegion&) = default;
};

// The readable form used in log fields: the type, then the four members in order,
// "CaptureRegion { left: 0, top: 0, width: 1920, height: 1080 }".
inline std::string to_string(const CaptureRegion& r) {
  return fmt::format("CaptureRegion {{ left: {}, top: {}, width: {}, height: {} }}", r.left, r.top,
                     r.width, r.height);
}
inline std::string debug_text(const CaptureRegion& r) { return to_string(r); }

}  // namespace capture
