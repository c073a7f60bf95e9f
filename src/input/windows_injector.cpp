#include "input/windows_injector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/log.h"

namespace input::windows_impl {

namespace {

struct CodeEntry {
  std::string_view code;
  uint16_t scan;
  bool extended;
};

// PC/AT set-1 make codes. The extended keys share their low byte with a main-block key and are told
// apart by the extended flag.
constexpr std::array<CodeEntry, 106> kCodes{{
    {"Escape", 0x01, false},       {"Digit1", 0x02, false},        {"Digit2", 0x03, false},
    {"Digit3", 0x04, false},       {"Digit4", 0x05, false},        {"Digit5", 0x06, false},
    {"Digit6", 0x07, false},       {"Digit7", 0x08, false},        {"Digit8", 0x09, false},
    {"Digit9", 0x0A, false},       {"Digit0", 0x0B, false},        {"Minus", 0x0C, false},
    {"Equal", 0x0D, false},        {"Backspace", 0x0E, false},     {"Tab", 0x0F, false},
    {"KeyQ", 0x10, false},         {"KeyW", 0x11, false},          {"KeyE", 0x12, false},
    {"KeyR", 0x13, false},         {"KeyT", 0x14, false},          {"KeyY", 0x15, false},
    {"KeyU", 0x16, false},         {"KeyI", 0x17, false},          {"KeyO", 0x18, false},
    {"KeyP", 0x19, false},         {"BracketLeft", 0x1A, false},   {"BracketRight", 0x1B, false},
    {"Enter", 0x1C, false},        {"ControlLeft", 0x1D, false},   {"KeyA", 0x1E, false},
    {"KeyS", 0x1F, false},         {"KeyD", 0x20, false},          {"KeyF", 0x21, false},
    {"KeyG", 0x22, false},         {"KeyH", 0x23, false},          {"KeyJ", 0x24, false},
    {"KeyK", 0x25, false},         {"KeyL", 0x26, false},          {"Semicolon", 0x27, false},
    {"Quote", 0x28, false},        {"Backquote", 0x29, false},     {"ShiftLeft", 0x2A, false},
    {"Backslash", 0x2B, false},    {"KeyZ", 0x2C, false},          {"KeyX", 0x2D, false},
    {"KeyC", 0x2E, false},         {"KeyV", 0x2F, false},          {"KeyB", 0x30, false},
    {"KeyN", 0x31, false},         {"KeyM", 0x32, false},          {"Comma", 0x33, false},
    {"Period", 0x34, false},       {"Slash", 0x35, false},         {"ShiftRight", 0x36, false},
    {"NumpadMultiply", 0x37, false}, {"AltLeft", 0x38, false},     {"Space", 0x39, false},
    {"CapsLock", 0x3A, false},     {"F1", 0x3B, false},            {"F2", 0x3C, false},
    {"F3", 0x3D, false},           {"F4", 0x3E, false},            {"F5", 0x3F, false},
    {"F6", 0x40, false},           {"F7", 0x41, false},            {"F8", 0x42, false},
    {"F9", 0x43, false},           {"F10", 0x44, false},           {"NumLock", 0x45, false},
    {"ScrollLock", 0x46, false},   {"Numpad7", 0x47, false},       {"Numpad8", 0x48, false},
    {"Numpad9", 0x49, false},      {"NumpadSubtract", 0x4A, false}, {"Numpad4", 0x4B, false},
    {"Numpad5", 0x4C, false},      {"Numpad6", 0x4D, false},       {"NumpadAdd", 0x4E, false},
    {"Numpad1", 0x4F, false},      {"Numpad2", 0x50, false},       {"Numpad3", 0x51, false},
    {"Numpad0", 0x52, false},      {"NumpadDecimal", 0x53, false}, {"IntlBackslash", 0x56, false},
    {"F11", 0x57, false},          {"F12", 0x58, false},           {"IntlRo", 0x73, false},
    {"IntlYen", 0x7D, false},
    {"NumpadEnter", 0x1C, true},   {"ControlRight", 0x1D, true},   {"NumpadDivide", 0x35, true},
    {"PrintScreen", 0x37, true},   {"AltRight", 0x38, true},       {"Home", 0x47, true},
    {"ArrowUp", 0x48, true},       {"PageUp", 0x49, true},         {"ArrowLeft", 0x4B, true},
    {"ArrowRight", 0x4D, true},    {"End", 0x4F, true},            {"ArrowDown", 0x50, true},
    {"PageDown", 0x51, true},      {"Insert", 0x52, true},         {"Delete", 0x53, true},
    {"MetaLeft", 0x5B, true},      {"MetaRight", 0x5C, true},      {"ContextMenu", 0x5D, true},
}};

constexpr uint32_t kMouseBase = flags::kAbsolute | flags::kVirtualDesk;

// The region length used for mapping: a region one or two pixels wide still spans one pixel.
double span(int32_t length) {
  return static_cast<double>(std::max<int64_t>(static_cast<int64_t>(length) - 1, 1));
}

int32_t to_absolute(double pixel, int32_t v, int32_t s) {
  double a = std::round((pixel - v) / span(s) * 65535.0);  // halves away from zero
  if (std::isnan(a)) return 0;
  return static_cast<int32_t>(std::clamp(a, 0.0, 65535.0));
}

// Wheel amounts are whole wheel units; a sum beyond the 32-bit range saturates.
int32_t saturate(double units) {
  if (std::isnan(units)) return 0;
  if (units >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (units <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(units);
}

// Splits a wheel sum into the whole units to send now and the fraction to carry. A sum that is not
// finite (an absurdly large delta) carries nothing, so that one message cannot stop the wheel for the
// rest of the session with a remainder that is not a number.
double split(double sum, double& remainder) {
  double whole = std::trunc(sum);
  remainder = std::isfinite(sum) ? sum - whole : 0.0;
  return whole;
}

uint32_t button_down_flag(uint8_t b) {
  switch (b) {
    case 0: return flags::kLeftDown;
    case 1: return flags::kMiddleDown;
    default: return flags::kRightDown;
  }
}

uint32_t button_up_flag(uint8_t b) {
  switch (b) {
    case 0: return flags::kLeftUp;
    case 1: return flags::kMiddleUp;
    default: return flags::kRightUp;
  }
}

uint32_t key_flags(const ScanCode& sc, bool up) {
  return flags::kKeyScancode | (sc.extended ? flags::kKeyExtended : 0) | (up ? flags::kKeyUp : 0);
}

}  // namespace

std::optional<ScanCode> scancode_for_code(std::string_view code) {
  for (const auto& e : kCodes)
    if (e.code == code) return ScanCode{e.scan, e.extended};
  return std::nullopt;
}

int32_t map_axis(double fraction, int32_t o, int32_t n, int32_t v, int32_t s) {
  if (std::isnan(fraction)) return 0;
  double f = std::clamp(fraction, 0.0, 1.0);
  return to_absolute(f * span(n) + o, v, s);
}

int32_t centre_axis(int32_t o, int32_t n, int32_t v, int32_t s) {
  return to_absolute(span(n) * 0.5 + o, v, s);
}

void send_input(InputSink& sink, const InputRecord& record) {
  uint32_t sent = sink.send(record);
  if (sent == 0)
    VCA_WARN(kLogTarget, "SendInput was blocked; the foreground window is probably elevated",
             {"expected", 1}, {"sent", sent});
}

WindowsInjector::WindowsInjector(capture::CaptureRegion region, std::unique_ptr<InputSink> sink,
                                 std::unique_ptr<PointerVanishSetting> vanish)
    : sink_(std::move(sink)), vanish_(std::move(vanish)), region_(region) {
  // A hidden pointer would leave the technician guessing where it is while they type.
  auto state = vanish_ ? vanish_->read() : std::nullopt;
  if (!state) {
    saved_vanish_ = SavedVanish::Unknown;
  } else if (*state) {
    vanish_->write(false);
    saved_vanish_ = SavedVanish::On;
  } else {
    saved_vanish_ = SavedVanish::Off;
  }
}

WindowsInjector::~WindowsInjector() {
  if (saved_vanish_ == SavedVanish::On) vanish_->write(true);
}

WindowsInjector::Point WindowsInjector::map_point(double x, double y) {
  VirtualScreen vs = sink_->virtual_screen();
  return {map_axis(x, region_.left, region_.width, vs.left, vs.width),
          map_axis(y, region_.top, region_.height, vs.top, vs.height)};
}

void WindowsInjector::mouse(uint32_t button_flag, double x, double y) {
  Point p = map_point(x, y);
  send_input(*sink_, MouseRecord{p.x, p.y, 0, kMouseBase | flags::kMove | button_flag});
}

void WindowsInjector::wheel(const Wheel& w) {
  Point p = map_point(w.x, w.y);
  double vertical = split(wheel_vertical_ + w.dy * 40.0, wheel_vertical_);
  double horizontal = split(wheel_horizontal_ + w.dx * 40.0, wheel_horizontal_);
  // The viewer's positive dy scrolls down; Windows counts positive wheel units as away from the user.
  int32_t v_amount = saturate(-vertical);
  int32_t h_amount = saturate(horizontal);
  if (v_amount != 0) send_input(*sink_, MouseRecord{p.x, p.y, v_amount, kMouseBase | flags::kWheel});
  if (h_amount != 0) send_input(*sink_, MouseRecord{p.x, p.y, h_amount, kMouseBase | flags::kHWheel});
}

void WindowsInjector::key(const Key& k) {
  auto sc = scancode_for_code(k.c);
  if (!sc) {
    VCA_DEBUG(kLogTarget, "no scancode mapping; ignoring key", {"code", k.c});
    return;
  }
  bool down = k.d == 1;
  if (down)
    held_keys_.insert(k.c);
  else
    held_keys_.erase(k.c);
  send_input(*sink_, KeyRecord{sc->scan, key_flags(*sc, !down)});
}

void WindowsInjector::inject(Control control) {
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          mouse(0, m.x, m.y);
        } else if constexpr (std::is_same_v<T, MouseDown>) {
          if (m.b > 2) return;
          held_buttons_.insert(m.b);
          mouse(button_down_flag(m.b), m.x, m.y);
        } else if constexpr (std::is_same_v<T, MouseUp>) {
          if (m.b > 2) return;
          held_buttons_.erase(m.b);
          mouse(button_up_flag(m.b), m.x, m.y);
        } else if constexpr (std::is_same_v<T, Wheel>) {
          wheel(m);
        } else {
          key(m);
        }
      },
      control);
}

void WindowsInjector::release_held_input() {
  VirtualScreen vs = sink_->virtual_screen();
  int32_t cx = centre_axis(region_.left, region_.width, vs.left, vs.width);
  int32_t cy = centre_axis(region_.top, region_.height, vs.top, vs.height);
  // Without the move flag: lifting a button must not drag the pointer anywhere.
  std::set<uint8_t> buttons = std::exchange(held_buttons_, {});
  for (uint8_t b : buttons)
    if (b <= 2) send_input(*sink_, MouseRecord{cx, cy, 0, kMouseBase | button_up_flag(b)});
  std::set<std::string> keys = std::exchange(held_keys_, {});
  for (const auto& code : keys)
    if (auto sc = scancode_for_code(code)) send_input(*sink_, KeyRecord{sc->scan, key_flags(*sc, true)});
}

void WindowsInjector::set_capture_region(capture::CaptureRegion region) { region_ = region; }

}  // namespace input::windows_impl
