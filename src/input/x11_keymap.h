// Scan code to X keycode translation for the Linux injector. X servers with the evdev keycode set
// (Xorg with libinput/evdev, Xvfb, Xephyr, Xwayland) number keys as the Linux input layer's key code
// plus 8; the Linux key codes of the main block equal the set-1 make codes, the extended keys differ.
#pragma once

#include <cstdint>

#include "input/windows_injector.h"

namespace input::windows_impl {

// The X keycode of a set-1 scan code, or 0 when the key has none.
uint8_t x11_keycode_for_scancode(ScanCode code);

}  // namespace input::windows_impl
