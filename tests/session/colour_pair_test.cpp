// What the technician sees after a burst of changes on a still desktop: the real agent captures a
// private Xvfb, the viewer page in headless Chromium samples every decoded frame, and the screen is
// painted one colour and 12 ms later another, then left alone. The page must end on the second colour
// each time (a browser ends a frame at the RTP marker, so nothing later pushes the picture out).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/x_animator.h"
#include "support/xvfb.h"

namespace {

constexpr int kWidth = 1280, kHeight = 800;

// A drive.mjs condition: the page's newest sampled picture is near 0xRRGGBB.
std::string shows(std::uint32_t rgb) {
  return "js:s.video.picture && [" +
         std::to_string((rgb >> 16) & 0xFF) + "," + std::to_string((rgb >> 8) & 0xFF) + "," +
         std::to_string(rgb & 0xFF) + "].every((c, i) => Math.abs(c - s.video.picture.rgb[i]) < 48)";
}

TEST(ColourPairs, ThePageEndsOnTheSecondColourOfEachPairAndFirstShowsTheStillDesktop) {
  std::string error;
  auto xvfb = test_support::Xvfb::start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", &error);
  ASSERT_TRUE(xvfb) << error;
  test_support::ScreenFiller filler(xvfb->display());
  ASSERT_TRUE(filler.connected());
  constexpr std::uint32_t kStill = 0x808080;
  filler.fill(kStill);
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port, xvfb->display());
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  test_support::TempDir profile_tmp;

  ChildProcess drive(NODE_EXECUTABLE,
                     {TOOLS_DIR "/viewer/drive.mjs", "--port", std::to_string(server.port), "--device",
                      agent.device_id, "--password", agent.password, "--timeout", "90", "--until",
                      "size:1280x800", "--until", "js:s.video.picture", "--interactive"},
                     {.env = {{"TMPDIR", profile_tmp.path()}}});
  size_t next = 0;
  // One interactive command; its reply, or nothing.
  auto ask = [&](const Json& command, std::chrono::seconds limit) -> std::optional<Json> {
    drive.write_line(command.dump());
    auto line = drive.wait_line(
        [](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          return !j.is_discarded() && j.is_object() && j.value("event", "") == "reply";
        },
        limit, next);
    if (!line) return std::nullopt;
    next = line->first + 1;
    return Json::parse(line->second);
  };

  // The steps before the commands end once the page shows a picture.
  auto first = ask({{"cmd", "state"}}, 180s);
  ASSERT_TRUE(first) << drive.out() << agent.child->out();
  const Json& pictures = (*first)["state"]["video"]["pictures"];
  ASSERT_FALSE(pictures.empty()) << first->dump();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pictures[0]["rgb"][i].get<int>(), 0x80, 40) << pictures[0].dump();

  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      {0xFF0000, 0x0000FF}, {0x00FF00, 0xFF00FF}, {0xFFFF00, 0x00FFFF}};
  for (auto [one, two] : pairs) {
    SCOPED_TRACE(testing::Message() << std::hex << one << " then " << two);
    filler.fill(one);
    std::this_thread::sleep_for(12ms);
    filler.fill(two);
    // A loaded machine may take many seconds from a change to its frame on the page; what proves the
    // point is that the page gets to the second colour and does not stay on the first, however long
    // that takes.
    auto reply = ask({{"cmd", "until"}, {"cond", shows(two)}, {"timeout", 60}}, 90s);
    ASSERT_TRUE(reply) << drive.out();
    EXPECT_TRUE((*reply)["ok"].get<bool>()) << (*reply)["state"]["video"].dump() << agent.child->out();
  }
  ask({{"cmd", "quit"}}, 30s);
  drive.stop();
}

}  // namespace
