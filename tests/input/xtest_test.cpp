// The Linux injector end to end: a private Xvfb, a small Xlib window that records what it receives,
// and the real injector (XTest) driven with viewer messages.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "input/injector.h"
#include "recording_sink.h"
#include "support/xvfb.h"
#include "x_test_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using input::Key;
using input::MouseDown;
using input::MouseMove;
using input::MouseUp;
using input::Wheel;

constexpr int kWidth = x_test::kScreenWidth, kHeight = x_test::kScreenHeight;
using x_test::TestWindow;

// Each test gets its own server, so no held key, button or pointer position carries over to the
// next.
class XTestInjector : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb = test_support::Xvfb::start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", &error);
    ASSERT_TRUE(xvfb) << error;
    // The factory takes only a region, so the display has to reach it through the environment, set
    // before the injector is made.
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    // The window's constructor returns only after it is mapped and has asked for the focus; keys
    // injected earlier could go elsewhere.
    window = std::make_unique<TestWindow>(xvfb->display());
    ASSERT_TRUE(window->ok());
    injector = input::windows_impl::new_injector({0, 0, kWidth, kHeight});
  }
  // Closes both connections while the server still runs. GoogleTest calls this even when SetUp
  // failed, and resetting an empty pointer does nothing.
  void TearDown() override {
    injector.reset();
    window.reset();
  }

  // Takes the next input event, whatever it is, so an extra or reordered event fails the check.
  // The ASSERT leaves only this helper; the calling test goes on.
  void expect_button(int type, unsigned button) {
    auto e = window->next_input();
    ASSERT_TRUE(e) << "no event arrived";
    EXPECT_EQ(e->type, type);
    EXPECT_EQ(e->xbutton.button, button);
  }
  void expect_key(int type, const std::string& text) {
    auto e = window->next_input();
    ASSERT_TRUE(e) << "no event arrived";
    EXPECT_EQ(e->type, type);
    EXPECT_EQ(window->text_of(*e), text);
  }
  void type(const char* code) {
    injector->inject(Key{code, 1, std::nullopt});
    injector->inject(Key{code, 0, std::nullopt});
  }

  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<TestWindow> window;
  std::unique_ptr<input::InputInjector> injector;
};

TEST_F(XTestInjector, AClickAtTheCentreLandsOnTheWindowThere) {
  injector->inject(MouseMove{0.5, 0.5});
  injector->inject(MouseDown{0, 0.5, 0.5});
  injector->inject(MouseUp{0, 0.5, 0.5});
  auto press = window->next_input();
  ASSERT_TRUE(press);
  ASSERT_EQ(press->type, ButtonPress);
  EXPECT_EQ(press->xbutton.button, 1u);
  // The centre is 0.5 * 1279 = 639.5, between two pixels, hence the tolerance of 1.
  EXPECT_NEAR(press->xbutton.x_root, kWidth / 2, 1);
  EXPECT_NEAR(press->xbutton.y_root, kHeight / 2, 1);
  expect_button(ButtonRelease, 1);
  // Right and middle map to X buttons 3 and 2.
  injector->inject(MouseDown{2, 0.5, 0.5});
  injector->inject(MouseUp{2, 0.5, 0.5});
  injector->inject(MouseDown{1, 0.5, 0.5});
  injector->inject(MouseUp{1, 0.5, 0.5});
  expect_button(ButtonPress, 3);
  expect_button(ButtonRelease, 3);
  expect_button(ButtonPress, 2);
  expect_button(ButtonRelease, 2);
}

// The region's last pixel is 640 + 639 = 1279, and y = 0.25 * 799 = 199.75 lands on 200. The
// pointer is polled because the move travels over the injector's connection, not the window's, and
// may still be under way.
TEST_F(XTestInjector, MovesLandOnTheMappedPixelsOfTheRegion) {
  injector->set_capture_region({640, 0, 640, 800});  // the right half of the screen
  injector->inject(MouseMove{0, 0});
  EXPECT_EQ(window->pointer_at(640, 0), std::make_pair(640, 0));
  injector->inject(MouseMove{1, 1});
  EXPECT_EQ(window->pointer_at(1279, 799), std::make_pair(1279, 799));
  injector->inject(MouseMove{-5, 0.25});  // clamped to the region's left edge
  EXPECT_EQ(window->pointer_at(640, 200), std::make_pair(640, 200));
}

// The text comes from each event's own modifier state, so the "B" proves that the server had Shift
// down when KeyB arrived.
TEST_F(XTestInjector, TypedKeysReachTheWindowAsLetters) {
  injector->inject(MouseMove{0.5, 0.5});
  type("KeyA");
  expect_key(KeyPress, "a");
  expect_key(KeyRelease, "a");
  injector->inject(Key{"ShiftLeft", 1, std::nullopt});
  type("KeyB");
  injector->inject(Key{"ShiftLeft", 0, std::nullopt});
  expect_key(KeyPress, "");  // Shift itself types nothing
  expect_key(KeyPress, "B");
  expect_key(KeyRelease, "B");
  expect_key(KeyRelease, "");
  type("Digit1");
  expect_key(KeyPress, "1");
}

// A notch is 120 units, and X reports it as a press and release of a button: 4 up, 5 down, 7
// right.
TEST_F(XTestInjector, WheelUnitsBecomeNotchesOnceTheyAddUpToOne) {
  injector->inject(MouseMove{0.5, 0.5});
  injector->inject(Wheel{0, 3, 0.5, 0.5});  // one notch down
  expect_button(ButtonPress, 5);
  expect_button(ButtonRelease, 5);
  injector->inject(Wheel{0, -3, 0.5, 0.5});  // up
  expect_button(ButtonPress, 4);
  expect_button(ButtonRelease, 4);
  injector->inject(Wheel{3, 0, 0.5, 0.5});  // right
  expect_button(ButtonPress, 7);
  expect_button(ButtonRelease, 7);
  // Three steps of 40 units: the notch comes with the third, which the key marks around it show.
  injector->inject(Wheel{0, 1, 0.5, 0.5});
  injector->inject(Wheel{0, 1, 0.5, 0.5});
  type("KeyZ");
  injector->inject(Wheel{0, 1, 0.5, 0.5});
  type("KeyX");
  expect_key(KeyPress, "z");
  expect_key(KeyRelease, "z");
  expect_button(ButtonPress, 5);
  expect_button(ButtonRelease, 5);
  expect_key(KeyPress, "x");
}

// Uncapped, this delta would mean a practically endless run of button events; 100 notches is the
// limit for one message.
TEST_F(XTestInjector, AnAbsurdWheelDeltaScrollsABoundedAmount) {
  injector->inject(MouseMove{0.5, 0.5});
  injector->inject(Wheel{0, 1e300, 0.5, 0.5});
  type("KeyQ");
  int notches = 0;
  // Events arrive in the order they were injected, so the Q press comes after the last notch and
  // ends the count.
  for (;;) {
    auto e = window->next_input();
    ASSERT_TRUE(e) << "the key marking the end never arrived";
    if (e->type == KeyPress) break;
    if (e->type == ButtonPress && e->xbutton.button == 5) ++notches;
  }
  EXPECT_EQ(notches, 100);
}

TEST_F(XTestInjector, ReleasingHeldInputLiftsTheButtonAndTheKey) {
  injector->inject(MouseMove{0.5, 0.5});
  injector->inject(MouseDown{0, 0.5, 0.5});
  injector->inject(Key{"ShiftLeft", 1, std::nullopt});
  expect_button(ButtonPress, 1);
  // Kept to compare keycodes below, since Shift gives no text to tell it by.
  auto shift = window->next_input();
  ASSERT_TRUE(shift);
  EXPECT_EQ(shift->type, KeyPress);
  injector->release_held_input();
  expect_button(ButtonRelease, 1);
  auto lifted = window->next_input();
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->type, KeyRelease);
  EXPECT_EQ(lifted->xkey.keycode, shift->xkey.keycode);
  unsigned mask = 0;
  // Called for the mask, which is the server's own view of held buttons and modifiers and not just
  // the events the window saw.
  window->pointer_at(kWidth / 2, kHeight / 2, &mask);
  EXPECT_EQ(mask & (Button1Mask | ShiftMask), 0u);
}

// Needs no server, so it stands outside the fixture. The factory still returns a usable object;
// the failed open and the refused move each log one warning.
TEST(XTestInjectorWithoutDisplay, WarnsAndDropsInputWithoutFailing) {
  input_test::CapturedLog log;
  setenv("DISPLAY", ":65000", 1);  // no such server
  auto injector = input::windows_impl::new_injector({0, 0, 100, 100});
  injector->inject(MouseMove{0.5, 0.5});
  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "could not open the X display; viewer input is dropped");
  EXPECT_EQ(events[1].message, "SendInput was blocked; the foreground window is probably elevated");
}

}  // namespace
