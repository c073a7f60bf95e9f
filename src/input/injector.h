// The input-injection interface the session holds in its injector slot, and the factory it calls.
#pragma once

#include <memory>

#include "capture/capture_region.h"
#include "input/control.h"

namespace input {

// Plays viewer input into the desktop session. Not thread-safe: the session serialises every call
// (its injector slot's mutex). Destroying an injector restores the system setting its creation changed;
// it does not release held input (the session does that when the control channel closes).
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Plays one message. Never fails: refused records and unknown key codes are logged.
  virtual void inject(Control control) = 0;
  // Lifts every button held by injected input at the region's centre (without moving the pointer), then
  // every held key, and forgets them. A second call sends nothing.
  virtual void release_held_input() = 0;
  // Replaces the region positions are fractions of; held input and wheel remainders are kept.
  virtual void set_capture_region(capture::CaptureRegion region) = 0;
};

namespace windows_impl {

// The platform's injector for a region: SendInput and the pointer-vanish setting on Windows, XTest on
// the X display named by DISPLAY on Linux. Never fails; an unusable platform logs and drops input.
std::unique_ptr<InputInjector> new_injector(capture::CaptureRegion region);

}  // namespace windows_impl

}  // namespace input
