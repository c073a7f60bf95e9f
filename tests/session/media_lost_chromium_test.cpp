#include <algorithm>
// Headless Chromium on the viewer page of tools/ keeps an idle session with the real agent binary on a
// still Xvfb screen for over a minute: the browser's receiver reports and its answers to the agent's
// keepalive checks go on, so the media connection is never taken for lost while the browser is there.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/xvfb.h"

namespace {

TEST(MediaLostChromium, AnIdleBrowserSessionIsNotEndedByTheAgent) {
  std::string error;
  auto xvfb = test_support::Xvfb::start("640x480x24", &error);
  ASSERT_TRUE(xvfb) << error;
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port, xvfb->display());
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();

  test_support::TempDir profile_tmp;
  // A session the agent ended meanwhile fails the last wait ("closed" is an ended phase). Each wait
  // may take long: on a loaded machine the media connection has taken over 90 s to come up.
  auto driven = test_support::run_process(
      NODE_EXECUTABLE,
      {TOOLS_DIR "/viewer/drive.mjs", "--port", std::to_string(server.port), "--device", agent.device_id, "--password",
       agent.password, "--timeout", "180", "--until", "connected", "--until", "channels:6", "--sleep", "70000",
       "--until", "channels:6", "--leave"},
      {.env = {{"TMPDIR", profile_tmp.path()}}, .timeout = std::chrono::milliseconds(300000)});
  EXPECT_EQ(driven.exit_code, 0) << driven.out << driven.err << agent.child->out();

  auto& out = *agent.child;
  auto ended = out.wait_line([](const std::string& l) { return contains(l, "INFO velkarion_connect_agent: session ended"); },
                             60s);
  ASSERT_TRUE(ended) << out.out();
  // Leaving, the browser closes its peer connection too: whichever comes first, its "peer_gone" or its
  // SCTP ABORT, ends the session, and nothing ended it before.
  EXPECT_TRUE(contains(ended->second, "reason=viewer left") || contains(ended->second, "reason=media connection lost"))
      << out.out();
  EXPECT_FALSE(contains(out.out(), "media connection failed")) << out.out();
  const auto lines = out.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return contains(l, "INFO velkarion_connect_agent: session ended"); }),
            1)
      << out.out();
}

}  // namespace
