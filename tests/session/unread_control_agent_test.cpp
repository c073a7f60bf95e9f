// A viewer that stops reading its "control" channel while the pointer's image keeps changing, against
// the real agent binary on a private Xvfb screen (Node signaling server, webrtcbin viewer in this
// process). What the agent sends by itself fills the channel; the viewer's input must still land at
// once, nothing it sent may land after it left, and once it reads again it gets the current pointer,
// not the backlog of everything that changed meanwhile.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "support/x_cursor_changer.h"
#include "support/xvfb.h"
#include "technician.h"
#include "x_test_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::rss_kib;
using x_test::TestWindow;

// The colour of a "p" message's image (its first pixel as 0xRRGGBB), or nothing without an image.
std::optional<std::uint32_t> image_colour(const Json& message) {
  if (!message.contains("shape")) return std::nullopt;
  const std::string rgba = message["shape"]["rgba"].get<std::string>();
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t bits = 0;
  for (int i = 0; i < 4 && i < static_cast<int>(rgba.size()); ++i)
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(rgba[i]));
  return bits;  // 24 bits: R, G, B of the first pixel
}

std::string input(const Json& record) { return record.dump(); }
Json key(const char* code, bool down) {
  return {{"t", "k"}, {"c", code}, {"d", down ? 1 : 0},
          {"mod", {{"alt", false}, {"ctrl", false}, {"meta", false}, {"shift", false}}}};
}

// Buttons and keys the X server holds down now, on a connection of the test's own.
struct HeldInput {
  unsigned buttons = 0;  // the Button1..5 bits of the pointer's mask
  int keys = 0;          // keys down
};
HeldInput held_input(const std::string& display) {
  HeldInput held;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {~0u, -1};
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  held.buttons = mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  char keys[32];
  XQueryKeymap(dpy, keys);
  for (char byte : keys)
    for (int bit = 0; bit < 8; ++bit) held.keys += (byte >> bit) & 1;
  XCloseDisplay(dpy);
  return held;
}

class UnreadControl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb = test_support::Xvfb::start(
        std::to_string(x_test::kScreenWidth) + "x" + std::to_string(x_test::kScreenHeight) + "x24", &error);
    ASSERT_TRUE(xvfb) << error;
    window = std::make_unique<TestWindow>(xvfb->display());
    ASSERT_TRUE(window->ok());
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port, xvfb->display());
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
  }

  // A technician whose viewer has the six channels and the display list (the capture region is known).
  std::unique_ptr<Technician> join() {
    auto tech = std::make_unique<Technician>(server->port);
    EXPECT_TRUE(tech->connect(agent->device_id, agent->password)) << tech->socket.out() << agent->child->out();
    EXPECT_EQ(tech->viewer->wait_channels(6, 90).size(), 6u) << agent->child->out();
    for (;;) {
      auto m = tech->viewer->pop_message("control", 60s);
      EXPECT_TRUE(m) << "no display list; " << agent->child->out();
      if (!m || Json::parse(m->data)["t"] == "disp") break;
    }
    return tech;
  }

  // Takes everything the viewer still gets on "control" until nothing came for a second: with its
  // window shut, what the agent sends from then on stays on the agent's side.
  static void drain_control(test_support::GstViewer& viewer) {
    while (viewer.pop_message("control", 1s)) {
    }
  }

  void leave(Technician& tech) {
    tech.leave();
    auto ended = agent->child->wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from);
    ASSERT_TRUE(ended) << agent->child->out();
    from = ended->first + 1;
  }

  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<TestWindow> window;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  size_t from = 0;
};

TEST_F(UnreadControl, InputOfAViewerThatStopsReadingLandsAtOnceAndNothingOfItAfterItLeft) {
  test_support::XCursorChanger cursors(xvfb->display(), 110, 20ms);
  ASSERT_TRUE(cursors.connected());
  auto tech = join();
  auto& viewer = *tech->viewer;
  ASSERT_TRUE(viewer.stop_reading());
  drain_control(viewer);
  // Pointer images go on at some 3 MB/s: well past what the association and the channel's mark hold.
  std::this_thread::sleep_for(3s);

  const auto sent = Clock::now();
  auto ms_since = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - sent).count();
  };
  ASSERT_TRUE(viewer.send_text("control", input({{"t", "m"}, {"x", 0.25}, {"y", 0.5}})));
  ASSERT_TRUE(viewer.send_text("control", input({{"t", "d"}, {"b", 0}, {"x", 0.5}, {"y", 0.5}})));
  ASSERT_TRUE(viewer.send_text("control", input({{"t", "u"}, {"b", 0}, {"x", 0.5}, {"y", 0.5}})));
  ASSERT_TRUE(viewer.send_text("control", input(key("ShiftLeft", true))));
  auto press = window->next_input();
  const auto pressed = Clock::now();
  ASSERT_TRUE(press) << "the click never landed while the viewer did not read; " << agent->child->out();
  EXPECT_EQ(press->type, ButtonPress);
  auto release = window->next_input();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->type, ButtonRelease);
  auto shift = window->next_input();
  const auto keyed = Clock::now();
  ASSERT_TRUE(shift) << agent->child->out();
  EXPECT_EQ(shift->type, KeyPress);
  std::printf("with the viewer not reading: the click landed after %lld ms, the key after %lld ms\n",
              static_cast<long long>(ms_since(pressed)), static_cast<long long>(ms_since(keyed)));

  // Leaving with Shift and a button held and a stream of moves on its way.
  ASSERT_TRUE(viewer.send_text("control", input({{"t", "d"}, {"b", 2}, {"x", 0.5}, {"y", 0.5}})));
  for (int i = 0; i < 20'000; ++i)
    ASSERT_TRUE(viewer.send_text("control", input({{"t", "m"}, {"x", 0.3 + (i % 400) / 1000.0}, {"y", 0.5}})));
  leave(*tech);
  // Whatever landed before the end is in the window's queue by now.
  std::this_thread::sleep_for(200ms);
  while (window->wait_for([](const XEvent&) { return true; }, 200ms)) {
  }
  const auto at_end = window->pointer();
  const HeldInput held = held_input(xvfb->display());
  EXPECT_EQ(held.buttons, 0u) << "a button stayed down after the session";
  EXPECT_EQ(held.keys, 0) << "a key stayed down after the session";
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(window->next_input(1s)) << "input landed after the session ended";
  EXPECT_EQ(window->pointer(), at_end) << "the pointer moved after the session ended";
  EXPECT_EQ(held_input(xvfb->display()).keys, 0);

  auto next = join();
  EXPECT_EQ(next->viewer->wait_channels(6).size(), 6u);
  leave(*next);
}

// Long runs (the default is short to keep the suite quick): VCA_UNREAD_POINTER_SECONDS=120.
std::chrono::seconds unread_time() {
  const char* s = std::getenv("VCA_UNREAD_POINTER_SECONDS");
  return std::chrono::seconds(s ? std::atoi(s) : 20);
}

TEST_F(UnreadControl, AViewerThatReadsAgainGetsTheCurrentPointerNotTheBacklog) {
  test_support::XCursorChanger cursors(xvfb->display(), 110, 100ms);
  ASSERT_TRUE(cursors.connected());
  auto tech = join();
  auto& viewer = *tech->viewer;
  ASSERT_TRUE(viewer.stop_reading());
  drain_control(viewer);
  const long before = rss_kib(agent->child->pid());
  std::this_thread::sleep_for(unread_time());
  const long grown = rss_kib(agent->child->pid()) - before;
  const std::uint32_t current = cursors.stop();
  std::printf("%lld s of 110x110 cursors changing 10 times a second to a viewer that did not read: the agent grew "
              "by %ld KiB\n",
              static_cast<long long>(unread_time().count()), grown);

  viewer.read_again();
  size_t messages = 0, bytes = 0, images = 0;
  bool found = false;
  while (auto m = viewer.pop_message("control", 30s)) {
    Json j = Json::parse(m->data);
    if (j["t"] != "p") continue;
    if (image_colour(j) == current) {
      found = true;
      break;
    }
    ++messages;
    bytes += m->data.size();
    images += j.contains("shape");
  }
  std::printf("before the current image the viewer got %zu pointer messages (%zu with an image), %zu bytes\n",
              messages, images, bytes);
  ASSERT_TRUE(found) << "the current image never arrived; " << agent->child->out();
  // What was on its way when the viewer stopped reading: its receive window, the association's
  // buffers and the channel's mark; never what changed for as long as it did not read.
  EXPECT_LT(bytes, 4u << 20);
  leave(*tech);
}

}  // namespace
