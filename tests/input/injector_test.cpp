/*
 * Checks how viewer messages turn into the input records handed to the system, without touching a
 * real desktop. WindowsInjector is built over a recording sink and an in-memory pointer-vanish
 * setting; the fixture shares their state, so a test can change the screen or the sink's answer
 * while the injector lives and read what it sent. A test calls make() before it injects, then
 * compares the records in order, flags included. The axis mapping and the scan code tables are
 * also checked directly, as plain functions driven by tables.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "input/windows_injector.h"
#include "input/x11_keymap.h"
#include "recording_sink.h"

namespace {

using namespace input_test;
using capture::CaptureRegion;
using input::Key;
using input::MouseDown;
using input::MouseMove;
using input::MouseUp;
using input::Wheel;
using common::logging::Level;

// A clamp made of comparisons lets NaN through, and converting NaN to an integer is undefined in
// C++, so the mapping needs a rule of its own for it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- position mapping ------------------------------------------------------------------------------

struct Axis {
  double f;
  // The region's start and length, then the virtual screen's start and length, in pixels along one
  // axis.
  int32_t o, n, v, s;
  int32_t expected;
};

void PrintTo(const Axis& a, std::ostream* os) {
  *os << "f=" << a.f << " region=" << a.o << "+" << a.n << " screen=" << a.v << "+" << a.s;
}

class PositionMapping : public testing::TestWithParam<Axis> {};

TEST_P(PositionMapping, GivesTheAbsoluteCoordinate) {
  const Axis& a = GetParam();
  EXPECT_EQ(input::windows_impl::map_axis(a.f, a.o, a.n, a.v, a.s), a.expected);
}

// The rows agree with (o + f * (max(n, 2) - 1) - v) / max(s - 1, 1) * 65535, rounded to nearest,
// with f first held to 0..1. For a region at 0 on a screen that starts at -1920 and is 3840 wide,
// f = 0 gives 1920 / 3839 * 65535 = 32776.04, so 32776. The divisor is the last pixel's index, not
// the width, which is why f = 1 can reach 65535.
INSTANTIATE_TEST_SUITE_P(
    Axes, PositionMapping,
    testing::Values(
        // One 1920-wide display at the origin, the region covering it.
        Axis{0.5, 0, 1920, 0, 1920, 32768}, Axis{0, 0, 1920, 0, 1920, 0},
        Axis{1, 0, 1920, 0, 1920, 65535},
        // Outside 0..1 lands on the region's edge; not a number gives 0.
        Axis{-0.3, 0, 1920, 0, 1920, 0}, Axis{7, 0, 1920, 0, 1920, 65535},
        Axis{kNaN, 0, 1920, 0, 1920, 0},
        // Vertical: 1080 high, centre exactly half-way rounds up.
        Axis{0.5, 0, 1080, 0, 1080, 32768},
        // The region on the right of two displays: virtual screen from -1920, 3840 wide.
        Axis{0, 0, 1920, -1920, 3840, 32776}, Axis{1, 0, 1920, -1920, 3840, 65535},
        // The region on the left display of that layout.
        Axis{0, -1920, 1920, -1920, 3840, 0},
        // A region of width 1 or 2 still spans one pixel: x = 1 is left + 1 (pixel 101 of 1920).
        Axis{1, 100, 1, 0, 1920, 3449}, Axis{1, 100, 2, 0, 1920, 3449},
        // A degenerate virtual screen does not divide by zero.
        Axis{1, 0, 1, 0, 1, 65535}));

// ---- the injector over a recording sink ----------------------------------------------------------

class Injector : public testing::Test {
 protected:
  // The new injector is built before the assignment destroys the old one. A test that makes a
  // second one resets the first beforehand, or the two would overlap on the same vanish setting.
  void make(CaptureRegion region = {0, 0, 1920, 1080}) {
    injector = std::make_unique<WindowsInjector>(region, std::make_unique<RecordingSink>(sink),
                                                 std::make_unique<FakeVanish>(vanish));
  }
  // A reference, so that a test can clear the records of its preparation and compare only what
  // follows.
  std::vector<InputRecord>& sent() { return sink->records; }

  // Shared with the fakes, because the injector owns those and would otherwise take the records
  // with it when it is destroyed.
  std::shared_ptr<SinkState> sink = std::make_shared<SinkState>();
  std::shared_ptr<VanishState> vanish = std::make_shared<VanishState>();
  std::unique_ptr<WindowsInjector> injector;
};

// The return type wraps the record as an InputRecord, so mouse and key records can stand in one
// expected list. For the wheel, data is the signed amount; for moves and buttons it is 0.
InputRecord mouse(int32_t x, int32_t y, int32_t data, uint32_t flags) {
  return MouseRecord{x, y, data, flags};
}
InputRecord key(uint16_t scan, uint32_t flags) { return KeyRecord{scan, flags}; }

// Flags are SendInput's: 0xC000 marks an absolute position on the virtual desktop, 1 a move, 2 and
// 4 left down and up, 8 and 0x10 right, 0x20 and 0x40 middle. Viewer buttons count 0 left, 1
// middle, 2 right, so MouseDown{1} gives 0xC021. Each button record carries the move bit and so
// places the pointer itself.
TEST_F(Injector, MovesAndButtonsMapThroughTheRegionOnTheVirtualDesktop) {
  sink->screen = {-1920, 0, 3840, 1080};
  make({0, 0, 1920, 1080});
  injector->inject(MouseMove{0, 0.5});
  injector->inject(MouseDown{0, 1, 0});
  injector->inject(MouseUp{0, 1, 0});
  injector->inject(MouseDown{1, 0, 0});
  injector->inject(MouseDown{2, 0, 0});
  injector->inject(MouseUp{1, 0, 0});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{
                        mouse(32776, 32768, 0, 0xC001), mouse(65535, 0, 0, 0xC003),
                        mouse(65535, 0, 0, 0xC005), mouse(32776, 0, 0, 0xC021),
                        mouse(32776, 0, 0, 0xC009), mouse(32776, 0, 0, 0xC041)}));
  // Button 2 is the one pressed without a matching up.
  EXPECT_EQ(injector->held_buttons(), (std::set<uint8_t>{2}));
}

TEST_F(Injector, ButtonsAboveTwoAreIgnoredAndAnUnheldButtonUpIsStillSent) {
  make();
  injector->inject(MouseDown{3, 0.5, 0.5});
  injector->inject(MouseUp{200, 0.5, 0.5});
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(injector->held_buttons().empty());
  injector->inject(MouseUp{2, 0, 0});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(0, 0, 0, 0xC011)}));
}

// With the same region and the same message, x goes from 0 to 32776 once the screen starts at
// -1920. A screen size cached when the injector is built would fail here.
TEST_F(Injector, ReadsTheVirtualScreenAtEveryMappingAndFollowsANewRegion) {
  make({0, 0, 1920, 1080});
  injector->inject(MouseDown{0, 0, 0});
  sink->screen = {-1920, 0, 3840, 1080};  // a display was attached on the left
  injector->inject(MouseMove{0, 0});
  injector->set_capture_region({-1920, 0, 1920, 1080});
  injector->inject(MouseMove{0, 0});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(0, 0, 0, 0xC003), mouse(32776, 0, 0, 0xC001),
                                              mouse(0, 0, 0, 0xC001)}));
  EXPECT_EQ(injector->held_buttons(), (std::set<uint8_t>{0}));  // kept across the region change
}

// One wheel unit is 40 in the record, so dy = 3 gives 120. The vertical sign is turned and the
// horizontal one is not: Wheel{-1, -1} sends 40 and then -40.
TEST_F(Injector, WheelSendsWholeUnitsVerticalFirstAndNegated) {
  make();
  injector->inject(Wheel{0, 3, 0.5, 0.5});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(32768, 32768, -120, 0xC800)}));
  sent().clear();
  injector->inject(Wheel{0.5, 0, 0, 0});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(0, 0, 20, 0xD000)}));
  sent().clear();
  injector->inject(Wheel{-1, -1, 1, 1});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(65535, 65535, 40, 0xC800),
                                              mouse(65535, 65535, -40, 0xD000)}));
}

// Each 0.01 is worth 0.4, and nothing goes out until a whole unit is there. The third message
// reaches 1.2: one unit is sent as -1 and 0.2 is kept. The remainder keeps the sign of the delta,
// not that of the sent amount.
TEST_F(Injector, WheelFractionsAccumulateAcrossMessages) {
  make();
  injector->inject(Wheel{0, 0.01, 0.5, 0.5});
  injector->inject(Wheel{0, 0.01, 0.5, 0.5});
  EXPECT_TRUE(sent().empty());
  injector->inject(Wheel{0, 0.01, 0.5, 0.5});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(32768, 32768, -1, 0xC800)}));
  EXPECT_NEAR(injector->vertical_remainder(), 0.2, 1e-9);
  EXPECT_EQ(injector->horizontal_remainder(), 0);
  // Negative deltas carry a negative remainder.
  injector->inject(Wheel{-0.01, 0, 0.5, 0.5});
  EXPECT_NEAR(injector->horizontal_remainder(), -0.4, 1e-9);
}

// 1e308 * 40 exceeds the range of a double. The vertical value must be negated before it is
// limited to 32 bits: negating the largest int32_t afterwards would give one more than the minimum
// expected here.
TEST_F(Injector, AHugeWheelDeltaSaturatesAndDoesNotStopTheWheel) {
  make();
  injector->inject(Wheel{0, 1e308, 0.5, 0.5});
  injector->inject(Wheel{-1e308, 0, 0.5, 0.5});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{
                        mouse(32768, 32768, std::numeric_limits<int32_t>::min(), 0xC800),
                        mouse(32768, 32768, std::numeric_limits<int32_t>::min(), 0xD000)}));
  sent().clear();
  // A remainder left infinite or NaN would spoil every later delta; exactly -120 shows that none
  // was.
  injector->inject(Wheel{0, 3, 0.5, 0.5});
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(32768, 32768, -120, 0xC800)}));
}

// Key flags are 8 for a scan code, 2 for a release and 1 for an extended key, so ArrowUp goes down
// as 0x9 and up as 0xB. The modifiers in the second message add no records of their own.
TEST_F(Injector, KeysGoAsScanCodesAndRepeatedDownsKeepOneHeldEntry) {
  make();
  injector->inject(Key{"KeyA", 1, std::nullopt});
  injector->inject(Key{"KeyA", 1, input::Modifiers{true, true, true, true}});
  EXPECT_EQ(injector->held_keys(), (std::set<std::string>{"KeyA"}));
  injector->inject(Key{"KeyA", 0, std::nullopt});
  injector->inject(Key{"ArrowUp", 1, std::nullopt});
  injector->inject(Key{"ArrowUp", 7, std::nullopt});    // any d other than 1 is a release
  injector->inject(Key{"Delete", 0, std::nullopt});     // never pressed: the key-up still goes
  EXPECT_EQ(sent(), (std::vector<InputRecord>{key(0x1E, 0x8), key(0x1E, 0x8), key(0x1E, 0xA),
                                              key(0x48, 0x9), key(0x48, 0xB), key(0x53, 0xB)}));
  EXPECT_TRUE(injector->held_keys().empty());
}

TEST_F(Injector, AnUnmappedKeyIsLoggedAndIgnored) {
  CapturedLog log;
  make();
  injector->inject(Key{"ShiftLeft", 1, std::nullopt});
  sent().clear();
  injector->inject(Key{"F13", 1, std::nullopt});
  // Codes match by exact case, so this release does not lift the held ShiftLeft.
  injector->inject(Key{"shiftleft", 0, std::nullopt});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(injector->held_keys(), (std::set<std::string>{"ShiftLeft"}));
  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, "velkarion_connect_agent::input::windows_impl");
  EXPECT_EQ(events[0].message, "no scancode mapping; ignoring key");
  EXPECT_EQ(events[0].field("code"), "F13");
}

TEST_F(Injector, ReleaseLiftsButtonsThenKeysAtTheCentreAndThenNothing) {
  make({100, 50, 1920, 1080});
  // Setting the screen after make() works because it is read at each mapping.
  sink->screen = {0, 0, 3840, 1200};
  injector->inject(MouseDown{0, 0.1, 0.1});
  injector->inject(Key{"ShiftLeft", 1, std::nullopt});
  // Leaves 0.01 * 40 = 0.4 in the vertical remainder and sends nothing.
  injector->inject(Wheel{0, 0.01, 0, 0});
  sent().clear();
  injector->release_held_input();
  // Centre: x = (959.5 + 100) / 3839 * 65535 = 18086.57, y = (539.5 + 50) / 1199 * 65535 = 32220.92
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(18087, 32221, 0, 0xC004), key(0x2A, 0xA)}));
  EXPECT_TRUE(injector->held_buttons().empty());
  EXPECT_TRUE(injector->held_keys().empty());
  EXPECT_NEAR(injector->vertical_remainder(), 0.4, 1e-9);  // the wheel remainder stays
  sent().clear();
  injector->release_held_input();
  EXPECT_TRUE(sent().empty());
}

// The buttons go down as 2, 1, 0 and come up as 0, 1, 2, the order of the held set. The move bit
// is missing from all three flags. The position is still the region's centre: (959.5 + 1920) /
// 3839 * 65535 = 49155.52, so 49156.
TEST_F(Injector, ReleaseUsesEachButtonsUpFlagWithoutMoving) {
  sink->screen = {-1920, 0, 3840, 1080};
  make({0, 0, 1920, 1080});
  for (uint8_t b : {2, 1, 0}) injector->inject(MouseDown{b, 0, 0});
  injector->inject(Key{"ControlRight", 1, std::nullopt});
  sent().clear();
  injector->release_held_input();
  EXPECT_EQ(sent(), (std::vector<InputRecord>{mouse(49156, 32768, 0, 0xC004),
                                              mouse(49156, 32768, 0, 0xC040),
                                              mouse(49156, 32768, 0, 0xC010), key(0x1D, 0xB)}));
}

// The button is recorded as held although the sink took nothing, so a later release still covers
// it. The refused record is tried once and raises a single warning.
TEST_F(Injector, ARefusedRecordIsLoggedAndTheButtonStaysHeld) {
  CapturedLog log;
  sink->answer = 0;
  make();
  injector->inject(MouseDown{0, 0.5, 0.5});
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(injector->held_buttons(), (std::set<uint8_t>{0}));
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "velkarion_connect_agent::input::windows_impl");
  EXPECT_EQ(events[0].message, "SendInput was blocked; the foreground window is probably elevated");
  EXPECT_EQ(events[0].field("expected"), "1");
  EXPECT_EQ(events[0].field("sent"), "0");
}

// ---- the pointer-vanish setting ---------------------------------------------------------------------

TEST_F(Injector, PointerVanishOnIsSwitchedOffForTheInjectorsLifetime) {
  vanish->value = true;
  make();
  EXPECT_EQ(vanish->writes, (std::vector<bool>{false}));
  EXPECT_EQ(vanish->value, false);
  EXPECT_EQ(injector->saved_vanish(), WindowsInjector::SavedVanish::On);
  injector.reset();
  EXPECT_EQ(vanish->writes, (std::vector<bool>{false, true}));
  EXPECT_EQ(vanish->value, true);
}

// A setting that was off needs no change, and one that could not be read gives no value to
// restore; neither may cause a write, at construction or destruction.
TEST_F(Injector, PointerVanishOffOrUnreadableIsLeftAlone) {
  for (std::optional<bool> value : {std::optional<bool>(false), std::optional<bool>()}) {
    vanish->value = value;
    vanish->writes.clear();
    make();
    injector.reset();
    EXPECT_TRUE(vanish->writes.empty());
  }
}

// ---- scan codes and their X keycodes ----------------------------------------------------------------

struct CodeCase {
  const char* code;
  // No value means that the DOM code has no mapping; the row's keycode is then not compared.
  std::optional<ScanCode> scan;
  uint8_t x11_keycode;  // as an evdev-keycode X server (Xorg, Xvfb) numbers the key
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << "code=" << c.code; }

class ScanCodes : public testing::TestWithParam<CodeCase> {};

TEST_P(ScanCodes, MapTheDomCodeAndTheXKeycode) {
  const CodeCase& c = GetParam();
  auto got = scancode_for_code(c.code);
  EXPECT_EQ(got, c.scan);
  if (got) {
    EXPECT_EQ(x11_keycode_for_scancode(*got), c.x11_keycode);
  }
}

// Plain keys up to F12 have the scan code plus 8 as their X keycode: KeyA is 0x1E = 30, so 38, and
// F12 is 0x58 = 88, so 96. Extended keys and the two Intl keys at 0x73 and 0x7D do not follow that
// sum, so they need entries of their own. Enter and NumpadEnter share 0x1C and differ only in the
// extended flag.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanCodes,
    testing::Values(CodeCase{"KeyA", ScanCode{0x1E, false}, 38},
                    CodeCase{"Escape", ScanCode{0x01, false}, 9},
                    CodeCase{"Enter", ScanCode{0x1C, false}, 36},
                    CodeCase{"NumpadEnter", ScanCode{0x1C, true}, 104},
                    CodeCase{"ControlLeft", ScanCode{0x1D, false}, 37},
                    CodeCase{"ControlRight", ScanCode{0x1D, true}, 105},
                    CodeCase{"ShiftLeft", ScanCode{0x2A, false}, 50},
                    CodeCase{"Slash", ScanCode{0x35, false}, 61},
                    CodeCase{"NumpadDivide", ScanCode{0x35, true}, 106},
                    CodeCase{"PrintScreen", ScanCode{0x37, true}, 107},
                    CodeCase{"AltRight", ScanCode{0x38, true}, 108},
                    CodeCase{"Home", ScanCode{0x47, true}, 110},
                    CodeCase{"ArrowUp", ScanCode{0x48, true}, 111},
                    CodeCase{"ArrowLeft", ScanCode{0x4B, true}, 113},
                    CodeCase{"ArrowDown", ScanCode{0x50, true}, 116},
                    CodeCase{"Delete", ScanCode{0x53, true}, 119},
                    CodeCase{"IntlBackslash", ScanCode{0x56, false}, 94},
                    CodeCase{"F12", ScanCode{0x58, false}, 96},
                    CodeCase{"IntlRo", ScanCode{0x73, false}, 97},
                    CodeCase{"IntlYen", ScanCode{0x7D, false}, 132},
                    CodeCase{"MetaLeft", ScanCode{0x5B, true}, 133},
                    CodeCase{"MetaRight", ScanCode{0x5C, true}, 134},
                    CodeCase{"ContextMenu", ScanCode{0x5D, true}, 135},
                    CodeCase{"F13", std::nullopt, 0}, CodeCase{"keya", std::nullopt, 0},
                    CodeCase{"KeyA ", std::nullopt, 0}, CodeCase{"", std::nullopt, 0}));

}  // namespace
