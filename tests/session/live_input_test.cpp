// Viewer input end to end: the viewer page in headless Chromium sends mouse, key and wheel records on
// "control", the real agent binary injects them with XTest into its private Xvfb screen, and a
// recording window at the centre of that screen shows what arrived. Closing "control" with a button
// still held makes the agent lift it.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/xvfb.h"
#include "x_test_window.h"

namespace {

using x_test::TestWindow;

TEST(LiveInput, ClickKeyAndWheelFromTheViewerLandOnTheWindowAndClosingControlLiftsAHeldButton) {
  std::string error;
  auto xvfb = test_support::Xvfb::start(
      std::to_string(x_test::kScreenWidth) + "x" + std::to_string(x_test::kScreenHeight) + "x24", &error);
  ASSERT_TRUE(xvfb) << error;
  TestWindow window(xvfb->display());
  ASSERT_TRUE(window.ok());
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port, xvfb->display());
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();

  test_support::TempDir profile_tmp;
  // "disp" arrives once capture has opened the screen, so the capture region is known by then.
  auto driven = test_support::run_process(
      NODE_EXECUTABLE,
      {TOOLS_DIR "/viewer/drive.mjs", "--port", std::to_string(server.port), "--device", agent.device_id,
       "--password", agent.password, "--timeout", "90", "--until", "control:disp",
       "--send", R"({"t":"d","b":0,"x":0.5,"y":0.5})", "--send", R"({"t":"u","b":0,"x":0.5,"y":0.5})",
       "--send", R"({"t":"k","c":"KeyA","d":1,"mod":{"alt":false,"ctrl":false,"meta":false,"shift":false}})",
       "--send", R"({"t":"k","c":"KeyA","d":0,"mod":{"alt":false,"ctrl":false,"meta":false,"shift":false}})",
       "--send", R"({"t":"w","dx":0,"dy":3,"x":0.5,"y":0.5})",
       "--send", R"({"t":"d","b":0,"x":0.5,"y":0.5})", "--sleep", "1000", "--close", "control", "--sleep", "1000"},
      {.env = {{"TMPDIR", profile_tmp.path()}}, .timeout = std::chrono::milliseconds(240000)});
  ASSERT_EQ(driven.exit_code, 0) << driven.out << driven.err << agent.child->out();

  auto press = window.next_input();
  ASSERT_TRUE(press) << agent.child->out();
  ASSERT_EQ(press->type, ButtonPress);
  EXPECT_EQ(press->xbutton.button, 1u);
  EXPECT_NEAR(press->xbutton.x_root, x_test::kScreenWidth / 2, 1);
  EXPECT_NEAR(press->xbutton.y_root, x_test::kScreenHeight / 2, 1);
  auto expect = [&](int type, unsigned button_or_zero, const char* text) {
    auto e = window.next_input();
    ASSERT_TRUE(e) << "nothing more arrived; " << agent.child->out();
    EXPECT_EQ(e->type, type);
    if (type == ButtonPress || type == ButtonRelease) EXPECT_EQ(e->xbutton.button, button_or_zero);
    if (type == KeyPress || type == KeyRelease) EXPECT_EQ(window.text_of(*e), text);
  };
  expect(ButtonRelease, 1, "");
  expect(KeyPress, 0, "a");
  expect(KeyRelease, 0, "a");
  // One wheel step down is X button 5.
  expect(ButtonPress, 5, "");
  expect(ButtonRelease, 5, "");
  // The last press is still held when "control" closes; the agent lifts it.
  expect(ButtonPress, 1, "");
  expect(ButtonRelease, 1, "");
  EXPECT_TRUE(agent.child->wait_line(
      [](const std::string& l) { return contains(l, "control channel closed; released all held input"); }, 30s))
      << agent.child->out();
  EXPECT_TRUE(agent.child->wait_line([](const std::string& l) { return contains(l, "input injector ready"); }, 1s));
}

}  // namespace
