// The injector's SendInput records as a window meets them: viewer control messages are decoded and
// injected as the session does, on a private Xvfb whose whole screen is one window of the test that
// writes down every input message it is given.
#include "wine/desktop.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "input/control.h"
#include "input/injector.h"

namespace wine_tests {

namespace {

// The input messages the test window was given, in order, in a readable form: "move 256,192",
// "left down 0,0", "wheel -120", "key down 1e", "key up 48 ext". Mouse positions are client pixels,
// which are screen pixels for a window at the origin.
struct Recorder {
  static inline std::vector<std::string> seen;

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const int x = static_cast<short>(LOWORD(lparam));
    const int y = static_cast<short>(HIWORD(lparam));
    const auto at = [&](const char* what) { seen.push_back(fmt::format("{} {},{}", what, x, y)); };
    const auto key = [&](const char* what) {
      // wine gives scan-code input no virtual key: the scan code and extended bit are what arrive.
      const unsigned scan = (static_cast<unsigned long>(lparam) >> 16) & 0xFF;
      const bool extended = (static_cast<unsigned long>(lparam) >> 24) & 1;
      seen.push_back(fmt::format("key {} {:02x}{}", what, scan, extended ? " ext" : ""));
    };
    switch (message) {
      case WM_MOUSEMOVE: at("move"); return 0;
      case WM_LBUTTONDOWN: at("left down"); return 0;
      case WM_LBUTTONUP: at("left up"); return 0;
      case WM_MBUTTONDOWN: at("middle down"); return 0;
      case WM_MBUTTONUP: at("middle up"); return 0;
      case WM_RBUTTONDOWN: at("right down"); return 0;
      case WM_RBUTTONUP: at("right up"); return 0;
      case WM_MOUSEWHEEL: seen.push_back(fmt::format("wheel {}", GET_WHEEL_DELTA_WPARAM(wparam))); return 0;
      case WM_MOUSEHWHEEL: seen.push_back(fmt::format("hwheel {}", GET_WHEEL_DELTA_WPARAM(wparam))); return 0;
      case WM_KEYDOWN: case WM_SYSKEYDOWN: key("down"); return 0;
      case WM_KEYUP: case WM_SYSKEYUP: key("up"); return 0;
      default: return DefWindowProcW(window, message, wparam, lparam);
    }
  }
};

class Input : public testing::Test {
 protected:
  void SetUp() override {
    screen_ = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    window_ = open_test_window(L"VcaInputRecorder", Recorder::procedure, 0, 0, screen_.width, screen_.height);
    ASSERT_NE(window_, nullptr);
    SetForegroundWindow(window_);
    SetFocus(window_);
    ASSERT_TRUE(pump_until([&] { return GetForegroundWindow() == window_ && GetFocus() == window_; }, 5s));
    injector_ = input::windows_impl::new_injector(screen_);
    settle();
  }

  void TearDown() override {
    injector_.reset();
    if (window_) DestroyWindow(window_);
  }

  // Takes what arrived so far, and anything still on its way, out of the way.
  void settle() {
    pump_until([] { return false; }, 150ms);
    Recorder::seen.clear();
  }

  // Plays one control message as the session does: parsed, decoded, injected.
  void inject(const std::string& text) {
    auto parsed = common::json::parse(text, common::json::Duplicates::Refuse);
    ASSERT_TRUE(parsed) << text;
    auto control = input::deserialize_control(*parsed);
    ASSERT_TRUE(control) << text << ": " << control.error().to_string();
    injector_->inject(std::move(*control));
  }

  // The messages that arrive for what was just injected: waits for `count`, then a little longer
  // for any that should not be there.
  std::vector<std::string> arrived(std::size_t count) {
    pump_until([&] { return Recorder::seen.size() >= count; }, 5s);
    pump_until([] { return false; }, 100ms);
    return std::exchange(Recorder::seen, {});
  }

  // The fraction of the screen that is pixel `pixel` along an axis of `size` pixels.
  static std::string fraction(int pixel, int size) { return fmt::format("{:.17g}", double(pixel) / (size - 1)); }

  capture::CaptureRegion screen_;
  HWND window_ = nullptr;
  std::unique_ptr<input::InputInjector> injector_;
};

}  // namespace

TEST_F(Input, ControlMessagesArriveAsTheirWindowMessages) {
  const int right = screen_.width - 1;
  const int bottom = screen_.height - 1;
  struct Case {
    std::string control;  // "$x" and "$y" stand for the fractions of `at`
    POINT at;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"t":"m","x":$x,"y":$y})", {256, 192}, {"move 256,192"}},
      {R"({"t":"m","x":$x,"y":$y})", {0, 0}, {"move 0,0"}},
      {R"({"t":"m","x":$x,"y":$y})", {right, bottom}, {fmt::format("move {},{}", right, bottom)}},
      {R"({"t":"d","b":0,"x":$x,"y":$y})", {100, 50}, {"move 100,50", "left down 100,50"}},
      {R"({"t":"u","b":0,"x":$x,"y":$y})", {101, 50}, {"move 101,50", "left up 101,50"}},
      {R"({"t":"d","b":1,"x":$x,"y":$y})", {101, 50}, {"middle down 101,50"}},
      {R"({"t":"u","b":1,"x":$x,"y":$y})", {101, 50}, {"middle up 101,50"}},
      {R"({"t":"d","b":2,"x":$x,"y":$y})", {500, 400}, {"move 500,400", "right down 500,400"}},
      {R"({"t":"u","b":2,"x":$x,"y":$y})", {500, 400}, {"right up 500,400"}},
      // Wheel records carry the position without moving the pointer.
      {R"({"t":"w","dx":0,"dy":3,"x":$x,"y":$y})", {500, 400}, {"wheel -120"}},
      {R"({"t":"w","dx":0,"dy":-6,"x":$x,"y":$y})", {500, 400}, {"wheel 240"}},
      {R"({"t":"w","dx":-1.5,"dy":0,"x":$x,"y":$y})", {500, 400}, {"hwheel -60"}},
      {R"({"t":"w","dx":2,"dy":1,"x":$x,"y":$y})", {500, 400}, {"wheel -40", "hwheel 80"}},
      {R"({"t":"k","c":"KeyA","d":1})", {}, {"key down 1e"}},
      {R"({"t":"k","c":"KeyA","d":0})", {}, {"key up 1e"}},
      {R"({"t":"k","c":"Enter","d":1,"mod":{"ctrl":true}})", {}, {"key down 1c"}},
      {R"({"t":"k","c":"Enter","d":0})", {}, {"key up 1c"}},
      {R"({"t":"k","c":"NumpadEnter","d":1})", {}, {"key down 1c ext"}},
      {R"({"t":"k","c":"NumpadEnter","d":0})", {}, {"key up 1c ext"}},
      {R"({"t":"k","c":"ArrowUp","d":1})", {}, {"key down 48 ext"}},
      {R"({"t":"k","c":"ArrowUp","d":2})", {}, {"key up 48 ext"}},
  };
  for (const Case& c : cases) {
    std::string text = c.control;
    if (auto at = text.find("$x"); at != std::string::npos) text.replace(at, 2, fraction(c.at.x, screen_.width));
    if (auto at = text.find("$y"); at != std::string::npos) text.replace(at, 2, fraction(c.at.y, screen_.height));
    SCOPED_TRACE(text);
    inject(text);
    EXPECT_EQ(arrived(c.expected.size()), c.expected);
  }
}

TEST_F(Input, ReleasingHeldInputLiftsEveryHeldButtonBeforeEveryHeldKey) {
  const std::string at = fmt::format(R"("x":{},"y":{})", fraction(300, screen_.width), fraction(200, screen_.height));
  for (const std::string& text : {R"({"t":"d","b":0,)" + at + "}", R"({"t":"d","b":2,)" + at + "}",
                                  std::string(R"({"t":"k","c":"ControlRight","d":1})"),
                                  std::string(R"({"t":"k","c":"KeyS","d":1})")})
    inject(text);
  arrived(5);

  injector_->release_held_input();
  const auto ups = arrived(4);
  ASSERT_EQ(ups.size(), 4u) << fmt::format("{}", fmt::join(ups, " | "));
  // Within each kind the order is the injector's own; buttons come first, where the pointer is.
  const std::set<std::string> buttons(ups.begin(), ups.begin() + 2);
  const std::set<std::string> keys(ups.begin() + 2, ups.end());
  EXPECT_EQ(buttons, (std::set<std::string>{"left up 300,200", "right up 300,200"}));
  EXPECT_EQ(keys, (std::set<std::string>{"key up 1d ext", "key up 1f"}));

  injector_->release_held_input();
  EXPECT_EQ(arrived(0), std::vector<std::string>{}) << "a second release sent input again";
}

}  // namespace wine_tests
