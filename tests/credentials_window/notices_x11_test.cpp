// The notice windows as GTK shows them on a private Xvfb, read back from X by other clients (xprop,
// xwininfo, xclip) and clicked by another X client, as the person at the machine would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "credentials_window/credentials_window.h"
#include "credentials_window/show_id.h"
#include "gtk_ui/gtk_ui.h"
#include "share_banner/share_banner.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb.h"
#include "toast/toast.h"

#include "x_person.h"

namespace {


// One Xvfb and one GTK thread per test program (GTK cannot be started twice).
class Screen : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    server = test_support::Xvfb::start("1280x800x24", &error);
    ASSERT_NE(server, nullptr) << error;
    display = std::make_unique<test_support::ScopedDisplay>(server->display());
    auto started = gtk_ui::start();
    ASSERT_TRUE(started) << started.error().to_string();
  }
  std::unique_ptr<test_support::Xvfb> server;
  std::unique_ptr<test_support::ScopedDisplay> display;
};
[[maybe_unused]] ::testing::Environment* const g_screen = ::testing::AddGlobalTestEnvironment(new Screen);

// A notice's thread, as the agent starts it; it reports when its body has returned.
class NoticeThread {
 public:
  template <typename F>
  explicit NoticeThread(F body) : done_(std::async(std::launch::async, std::move(body))) {}
  bool ended_within(std::chrono::milliseconds limit) { return done_.wait_for(limit) == std::future_status::ready; }

 private:
  std::future<void> done_;
};

TEST(CredentialsWindowX11, ShowsTheCopiesAndCopiesEachRowThenOkCloses) {
  Person person;
  const credentials_window::ShownCredentials shown{"123 456 789", "k7Pq2xZa", false};
  NoticeThread thread([shown] { credentials_window::window_thread(shown); });
  Window w = person.wait_for_class("VelkarionCredentialsWindow");
  ASSERT_NE(w, None);

  EXPECT_NE(xprop(w, "_NET_WM_NAME").find("\"Velkarion AI Dunmarle — Your Credentials\""), std::string::npos);
  EXPECT_NE(xprop(w, "WM_CLASS").find("\"VelkarionCredentialsWindow\", \"VelkarionCredentialsWindow\""),
            std::string::npos);
  Geometry g = xwininfo(w);
  EXPECT_EQ(g.width, 420);
  EXPECT_EQ(g.height, 220);

  // The centres of the two Copy buttons and of OK, from the layout at the window's width.
  const auto places = credentials_window::layout(g.width);
  auto centre = [&](credentials_window::Control c) {
    const auto& r = places[static_cast<std::size_t>(c)];
    return std::pair{g.x + r.x + r.width / 2, g.y + r.y + r.height / 2};
  };
  auto [cx1, cy1] = centre(credentials_window::Control::CopyDeviceId);
  person.click(cx1, cy1);
  EXPECT_TRUE(test_support::eventually([] { return clipboard_text() == "123 456 789"; }, kPatience)) << clipboard_text();
  auto [cx2, cy2] = centre(credentials_window::Control::CopyPassword);
  person.click(cx2, cy2);
  EXPECT_TRUE(test_support::eventually([] { return clipboard_text() == "k7Pq2xZa"; }, kPatience)) << clipboard_text();

  EXPECT_FALSE(thread.ended_within(0ms)) << "the thread lives as long as its window";
  auto [ox, oy] = centre(credentials_window::Control::Ok);
  person.click(ox, oy);
  EXPECT_TRUE(thread.ended_within(kPatience));
  EXPECT_TRUE(test_support::eventually([&] { return window_gone(w); }, kPatience));
}

TEST(CredentialsWindowX11, IsTallerWithUnattendedAccessAndSeveralMayBeOpen) {
  Person person;
  NoticeThread first([] { credentials_window::window_thread({"123 456 789", "pw", true}); });
  NoticeThread second([] { credentials_window::window_thread({"123 456 789", "pw", true}); });
  std::vector<Window> open;
  ASSERT_TRUE(test_support::eventually(
      [&] { return (open = person.windows_of_class("VelkarionCredentialsWindow")).size() == 2; }, kPatience));
  for (Window w : open) {
    EXPECT_EQ(xwininfo(w).height, 260);
    test_support::ask_window_to_close(w, person.dpy());  // the close box does what OK does
  }
  EXPECT_TRUE(first.ended_within(kPatience));
  EXPECT_TRUE(second.ended_within(kPatience));
}

TEST(ShareBannerX11, SitsTopCentreLetsClicksThroughAndClosesOnce) {
  Person person;
  // The window the person works in, under the banner's strip.
  Window below = person.make_target(400, 0, 480, 120);
  auto [tx, rx] = common::make_channel<share_banner::WindowHandle>();
  NoticeThread thread([tx = std::move(tx)]() mutable { share_banner::banner_thread("IT & Support", std::move(tx)); });
  auto handle = rx.receive_for(kPatience);
  ASSERT_TRUE(handle.has_value());
  ASSERT_NE(*handle, 0u);
  Window w = person.wait_for_class("VelkarionShareBanner");
  EXPECT_EQ(w, *handle) << "the handle is the banner's X window id";

  Geometry g = xwininfo(*handle);
  EXPECT_EQ(g.x, 480);
  EXPECT_EQ(g.y, 0);
  EXPECT_EQ(g.width, 320);
  EXPECT_EQ(g.height, 34);
  EXPECT_NE(xprop(*handle, "WM_CLASS").find("\"VelkarionShareBanner\""), std::string::npos);

  person.click(640, 17);
  EXPECT_TRUE(person.received_click(below, 10s)) << "a click on the banner reaches the window below";

  EXPECT_FALSE(thread.ended_within(0ms));
  share_banner::close_banner(*handle);
  EXPECT_TRUE(thread.ended_within(kPatience));
  EXPECT_TRUE(test_support::eventually([&] { return window_gone(*handle); }, kPatience));
  share_banner::close_banner(*handle);  // a closed banner's id: nothing happens
  EXPECT_TRUE(person.windows_of_class("VelkarionShareBanner").empty());
  XDestroyWindow(person.dpy(), below);
}

TEST(ToastX11, SitsTopRightAndGoesAfterItsTime) {
  Person person;
  // Long enough that the look at it below (each a process of its own, which takes seconds on a loaded
  // machine) comes while it is still up.
  constexpr auto kLifetime = 10000ms;
  const auto shown_at = std::chrono::steady_clock::now();
  NoticeThread thread([] { toast::toast_thread("Remote Support Connected", "Support is now connected.", kLifetime); });
  Window w = person.wait_for_class("VelkarionToast");
  ASSERT_NE(w, None);
  Geometry g = xwininfo(w);
  EXPECT_EQ(g.x, 904);
  EXPECT_EQ(g.y, 16);
  EXPECT_EQ(g.width, 360);
  EXPECT_EQ(g.height, 108);
  EXPECT_NE(xprop(w, "WM_CLASS").find("\"VelkarionToast\""), std::string::npos);
  EXPECT_TRUE(thread.ended_within(kPatience));
  EXPECT_GE(std::chrono::steady_clock::now() - shown_at, kLifetime) << "not before its time";
  EXPECT_TRUE(test_support::eventually([&] { return window_gone(w); }, kPatience));
}

TEST(MessageBoxX11, IsCaptionedWithTheProductTitleAndWaitedFor) {
  Person person;
  credentials_window::show_message_box("Still registering with the server — try again in a few seconds.");
  std::vector<Window> boxes;
  ASSERT_TRUE(test_support::eventually([&] { return (boxes = person.windows_titled("Velkarion AI Dunmarle")).size() == 1; },
                                       kPatience));
  NoticeThread waiter([] { credentials_window::wait_for_message_boxes(); });
  EXPECT_FALSE(waiter.ended_within(200ms)) << "the box is still up";
  test_support::ask_window_to_close(boxes[0], person.dpy());
  EXPECT_TRUE(waiter.ended_within(kPatience));
}

}  // namespace

// The GTK thread keeps running until the process ends; running static destructors under its feet can
// abort the process after every test passed, so the result is reported and the process ends at once.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
