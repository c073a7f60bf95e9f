#include "input/x11_keymap.h"

namespace input::windows_impl {

namespace {
constexpr uint8_t kEvdevOffset = 8;
}

uint8_t x11_keycode_for_scancode(ScanCode code) {
  if (!code.extended) {
    // Escape (0x01) through F12 (0x58) carry the same numbers in the Linux input layer.
    if (code.scan >= 0x01 && code.scan <= 0x58) return static_cast<uint8_t>(code.scan + kEvdevOffset);
    switch (code.scan) {
      case 0x73: return 89 + kEvdevOffset;   // KEY_RO
      case 0x7D: return 124 + kEvdevOffset;  // KEY_YEN
      default: return 0;
    }
  }
  uint16_t linux_code = 0;
  switch (code.scan) {
    case 0x1C: linux_code = 96; break;   // KEY_KPENTER
    case 0x1D: linux_code = 97; break;   // KEY_RIGHTCTRL
    case 0x35: linux_code = 98; break;   // KEY_KPSLASH
    case 0x37: linux_code = 99; break;   // KEY_SYSRQ (Print Screen)
    case 0x38: linux_code = 100; break;  // KEY_RIGHTALT
    case 0x47: linux_code = 102; break;  // KEY_HOME
    case 0x48: linux_code = 103; break;  // KEY_UP
    case 0x49: linux_code = 104; break;  // KEY_PAGEUP
    case 0x4B: linux_code = 105; break;  // KEY_LEFT
    case 0x4D: linux_code = 106; break;  // KEY_RIGHT
    case 0x4F: linux_code = 107; break;  // KEY_END
    case 0x50: linux_code = 108; break;  // KEY_DOWN
    case 0x51: linux_code = 109; break;  // KEY_PAGEDOWN
    case 0x52: linux_code = 110; break;  // KEY_INSERT
    case 0x53: linux_code = 111; break;  // KEY_DELETE
    case 0x5B: linux_code = 125; break;  // KEY_LEFTMETA
    case 0x5C: linux_code = 126; break;  // KEY_RIGHTMETA
    case 0x5D: linux_code = 127; break;  // KEY_COMPOSE (context menu)
    default: return 0;
  }
  return static_cast<uint8_t>(linux_code + kEvdevOffset);
}

}  // namespace input::windows_impl
