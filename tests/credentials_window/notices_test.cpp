// The notices' own rules (layout, sizes, places, colours) and what happens with no display to show
// them on. The program runs with DISPLAY removed, so GTK never opens here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "credentials_window/credentials_window.h"
#include "share_banner/share_banner.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "toast/toast.h"

namespace {

using namespace std::chrono_literals;

class NoDisplay : public ::testing::Environment {
 public:
  // Environments are set up before the first test runs, so no test sees a DISPLAY inherited from
  // the shell.
  void SetUp() override { ::unsetenv("DISPLAY"); }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The variable
// exists only to make the registration run during static initialisation.
[[maybe_unused]] ::testing::Environment* const g_no_display = ::testing::AddGlobalTestEnvironment(new NoDisplay);

using credentials_window::Control;
using credentials_window::Rect;

TEST(CredentialsWindowLayout, FollowsTheClientWidth) {
  struct Case {
    int width;
    int value_width;  // the device ID and password labels
    int copy_x;
    int ok_x;
  };
  // At 420 the value labels get 420 - 184 = 236, Copy starts 8 after them at 104 + 236 + 8 = 348,
  // and OK is centred at (420 - 90) / 2 = 165. At 150 the label width would be -34 and is held at
  // 0, which pins Copy at 112. OK is not held: 89 gives -1 / 2 = 0 by rounding toward zero, and 80
  // gives -5.
  for (Case c : {Case{420, 236, 348, 165}, Case{150, 0, 112, 30}, Case{89, 0, 112, 0}, Case{80, 0, 112, -5}}) {
    SCOPED_TRACE(c.width);
    auto places = credentials_window::layout(c.width);
    auto at = [&](Control k) { return places[static_cast<std::size_t>(k)]; };
    EXPECT_EQ(at(Control::DeviceIdCaption), (Rect{16, 19, 80, 24}));
    EXPECT_EQ(at(Control::DeviceId), (Rect{104, 16, c.value_width, 24}));
    EXPECT_EQ(at(Control::CopyDeviceId), (Rect{c.copy_x, 16, 56, 24}));
    EXPECT_EQ(at(Control::PasswordCaption), (Rect{16, 59, 80, 24}));
    EXPECT_EQ(at(Control::Password), (Rect{104, 56, c.value_width, 24}));
    EXPECT_EQ(at(Control::CopyPassword), (Rect{c.copy_x, 56, 56, 24}));
    // The note keeps a margin of 16 on both sides, so a width of 420 leaves it 388.
    EXPECT_EQ(at(Control::Note), (Rect{16, 104, c.width - 32, 48}));
    EXPECT_EQ(at(Control::Ok), (Rect{c.ok_x, 168, 90, 28}));
  }
}

// The longer note for unattended access comes with 40 more pixels of window height.
TEST(CredentialsWindowLayout, HeightAndNoteFollowUnattendedAccess) {
  EXPECT_EQ(credentials_window::window_height(false), 220);
  EXPECT_EQ(credentials_window::note_text(false), "This password changes every time the program starts.");
  EXPECT_EQ(credentials_window::window_height(true), 260);
  EXPECT_EQ(credentials_window::note_text(true),
            "This password changes every time the program starts.\nUnattended access is ON: this machine can also be "
            "reached with its permanent password, even when nobody is here.");
  EXPECT_EQ(credentials_window::window_title(), "Velkarion AI Dunmarle — Your Credentials");
}

// The banner is 320 wide, so a 1280 screen puts it at (1280 - 320) / 2 = 480. The toast keeps 376
// from its left edge to the right of the screen: 1280 - 376 = 904. Screens too narrow for that,
// 300 and 370 here, give 0 instead of a negative place.
TEST(NoticePlaces, BannerCentredAndToastAtTheRightEdge) {
  EXPECT_EQ(share_banner::banner_x(1280), 480);
  EXPECT_EQ(share_banner::banner_x(321), 0);  // (321 - 320) / 2 rounds toward zero
  EXPECT_EQ(share_banner::banner_x(300), 0);
  EXPECT_EQ(toast::toast_x(1280), 904);
  EXPECT_EQ(toast::toast_x(370), 0);
  // The ampersand must come through as plain text, neither escaped nor dropped.
  EXPECT_EQ(share_banner::banner_text("IT & Support"), "\xF0\x9F\x94\x92 IT & Support is viewing your screen");
}

TEST(ToastColours, ByLabelRole) {
  using toast::Brush;
  using toast::LabelColours;
  using toast::Rgb;
  const Rgb background{22, 27, 34}, accent{47, 129, 247};
  EXPECT_EQ(toast::label_colours(true, 1), (LabelColours{accent, accent, Brush::Accent}));
  EXPECT_EQ(toast::label_colours(true, 2), (LabelColours{Rgb{230, 237, 243}, background, Brush::Background}));
  // Ids other than 1 and 2 share the body's colours, so 0 and 7 must answer exactly as 3 does.
  for (std::intptr_t body_or_other : {3, 0, 7})
    EXPECT_EQ(toast::label_colours(true, body_or_other), (LabelColours{Rgb{139, 148, 158}, background, Brush::Background}));
  EXPECT_EQ(toast::label_colours(false, 2), std::nullopt) << "without the toast's data the answer is 0";
}

// Runs `body` on a thread of its own and waits for it to end.
template <typename F>
bool ends_within(F body, std::chrono::seconds limit) {
  // The future of std::async waits for its thread when destroyed. The limit therefore decides the
  // answer but not how long the call may block: a late body yields false only once it has ended.
  auto done = std::async(std::launch::async, std::move(body));
  return done.wait_for(limit) == std::future_status::ready;
}

TEST(NoticesWithoutDisplay, EachLogsItsWarningAndTheBannerSendsTheNullHandle) {
  test_support::LogCapture logs;
  ASSERT_TRUE(ends_within([] { credentials_window::window_thread({"123 456 789", "pw", false}); }, 30s));
  ASSERT_TRUE(ends_within([] { toast::toast_thread("Remote Support Connected", "Support is now connected"); }, 30s));
  auto [tx, rx] = common::make_channel<share_banner::WindowHandle>();
  // The sender is moved into the thread's body, and the lambda is mutable so that it can be moved
  // on from there.
  ASSERT_TRUE(ends_within([tx = std::move(tx)]() mutable { share_banner::banner_thread("Support", std::move(tx)); }, 30s));
  // An optional holding 0 differs from an empty one: whoever waits for the handle gets an answer
  // at once instead of running into its timeout.
  EXPECT_EQ(rx.receive_for(1s), std::optional<share_banner::WindowHandle>(0));

  struct Expected {
    const char* message;
    const char* target;
  };
  for (Expected e : {Expected{"could not open the credentials window", "velkarion_connect_agent::credentials_window"},
                     Expected{"could not open the disclosure toast", "velkarion_connect_agent::toast"},
                     Expected{"could not open the share banner", "velkarion_connect_agent::share_banner"}}) {
    auto found = logs.with_message(e.message);
    // Exactly one entry per notice, so a warning repeated or logged under another notice's message
    // fails too.
    ASSERT_EQ(found.size(), 1u) << e.message;
    EXPECT_EQ(found[0].level, common::logging::Level::Warn);
    EXPECT_EQ(found[0].target, e.target);
    EXPECT_NE(found[0].field("err"), "<absent>");
  }
  // Closing a banner that never opened does nothing.
  share_banner::close_banner(0);
  share_banner::close_banner(12345);
}

}  // namespace
