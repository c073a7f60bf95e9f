// The injector's logic over a narrow seam. It turns viewer messages into Windows-style input records
// (the INPUT records SendInput takes: absolute 0..65535 coordinates on the virtual desktop, wheel units
// of 120 per notch, set-1 scan codes) and hands them one by one to an InputSink; the Windows sink passes
// them to SendInput, the Linux sink replays them with XTest, tests record them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "capture/capture_region.h"
#include "input/control.h"
#include "input/injector.h"

namespace input::windows_impl {

inline constexpr std::string_view kLogTarget = "velkarion_connect_agent::input::windows_impl";

// Flag values of the mouse and keyboard records, as SendInput defines them. (Named apart from the
// Windows macros so that the Windows sink can include <windows.h> beside this header.)
namespace flags {
inline constexpr uint32_t kMove = 0x0001;
inline constexpr uint32_t kLeftDown = 0x0002;
inline constexpr uint32_t kLeftUp = 0x0004;
inline constexpr uint32_t kRightDown = 0x0008;
inline constexpr uint32_t kRightUp = 0x0010;
inline constexpr uint32_t kMiddleDown = 0x0020;
inline constexpr uint32_t kMiddleUp = 0x0040;
inline constexpr uint32_t kWheel = 0x0800;
inline constexpr uint32_t kHWheel = 0x1000;
inline constexpr uint32_t kVirtualDesk = 0x4000;
inline constexpr uint32_t kAbsolute = 0x8000;

inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyScancode = 0x0008;
}  // namespace flags

// One mouse record; time and extra information are always 0.
struct MouseRecord {
  int32_t dx = 0;          // absolute 0..65535 across the virtual desktop
  int32_t dy = 0;
  int32_t mouse_data = 0;  // wheel amount in wheel units (signed), else 0
  uint32_t flags = 0;
  friend bool operator==(const MouseRecord&, const MouseRecord&) = default;
};

// One keyboard record; the virtual key is always 0 (the scan code is what counts).
struct KeyRecord {
  uint16_t scan = 0;
  uint32_t flags = 0;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

// The virtual desktop's rectangle in pixels (all displays together).
struct VirtualScreen {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Where records go. Called only from the injector, so never concurrently.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Read at every mapping: the desktop's layout can change at any moment.
  virtual VirtualScreen virtual_screen() = 0;
  // Sends one record; returns how many records were sent (0 when the system refused it).
  virtual uint32_t send(const InputRecord& record) = 0;
};

// The system setting that hides the pointer while typing.
class PointerVanishSetting {
 public:
  virtual ~PointerVanishSetting() = default;
  // The current state, or nothing when it cannot be read.
  virtual std::optional<bool> read() = 0;
  // Changes the setting for this session only (not written to the user profile, no broadcast).
  // Failures are ignored by the caller.
  virtual void write(bool on) = 0;
};

struct ScanCode {
  uint16_t scan = 0;
  bool extended = false;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

// The set-1 make code of a DOM KeyboardEvent.code name; exact, case-sensitive match over 106 names.
std::optional<ScanCode> scancode_for_code(std::string_view code);

// Maps a fraction along one axis of the region (origin o, length n) to an absolute coordinate on the
// virtual screen (origin v, size s): the fraction is clamped to 0..1, the result to 0..65535; a value
// that is not a number gives 0.
int32_t map_axis(double fraction, int32_t o, int32_t n, int32_t v, int32_t s);
// The region's centre on one axis as an absolute coordinate.
int32_t centre_axis(int32_t o, int32_t n, int32_t v, int32_t s);

// Sends one record and logs a refusal (WARN with expected 1 and the count sent).
void send_input(InputSink& sink, const InputRecord& record);

class WindowsInjector final : public InputInjector {
 public:
  enum class SavedVanish { Off, On, Unknown };

  // Reads the pointer-vanish setting and switches it off when it is on, remembering what it found.
  WindowsInjector(capture::CaptureRegion region, std::unique_ptr<InputSink> sink,
                  std::unique_ptr<PointerVanishSetting> vanish);
  // Turns the pointer-vanish setting back on when creation turned it off.
  ~WindowsInjector() override;
  WindowsInjector(const WindowsInjector&) = delete;
  WindowsInjector& operator=(const WindowsInjector&) = delete;

  void inject(Control control) override;
  void release_held_input() override;
  void set_capture_region(capture::CaptureRegion region) override;

  const std::set<uint8_t>& held_buttons() const { return held_buttons_; }
  const std::set<std::string>& held_keys() const { return held_keys_; }
  double vertical_remainder() const { return wheel_vertical_; }
  double horizontal_remainder() const { return wheel_horizontal_; }
  SavedVanish saved_vanish() const { return saved_vanish_; }
  const capture::CaptureRegion& region() const { return region_; }

 private:
  struct Point {
    int32_t x;
    int32_t y;
  };
  Point map_point(double x, double y);
  void mouse(uint32_t button_flag, double x, double y);
  void wheel(const Wheel& w);
  void key(const Key& k);

  std::unique_ptr<InputSink> sink_;
  std::unique_ptr<PointerVanishSetting> vanish_;
  std::set<uint8_t> held_buttons_;
  std::set<std::string> held_keys_;
  capture::CaptureRegion region_;
  double wheel_vertical_ = 0;
  double wheel_horizontal_ = 0;
  SavedVanish saved_vanish_ = SavedVanish::Unknown;
};

}  // namespace input::windows_impl
