// Headless Chromium on the viewer page of tools/ as the technician: through the signaling server it
// asks the real agent binary for a session with the per-launch password and sees the six channels open
// (the order the agent made them in is checked by stream id in the webrtcbin test; the browser reports
// arrivals, which may interleave); leaving ends the session on the agent.
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace {

TEST(SessionChromium, TheBrowserSeesTheSixChannelsOpenAndLeavingClosesTheSession) {
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port);
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();

  test_support::TempDir profile_tmp;
  auto driven = test_support::run_process(
      NODE_EXECUTABLE,
      {TOOLS_DIR "/viewer/drive.mjs", "--port", std::to_string(server.port), "--device", agent.device_id, "--password",
       agent.password, "--timeout", "90", "--until", "connected", "--until", "channels:6", "--leave"},
      {.env = {{"TMPDIR", profile_tmp.path()}}, .timeout = std::chrono::milliseconds(240000)});
  EXPECT_EQ(driven.exit_code, 0) << driven.out << driven.err << agent.child->out();

  auto& out = *agent.child;
  auto closed = out.wait_line([](const std::string& l) { return contains(l, "session closed"); }, 60s);
  EXPECT_TRUE(closed) << out.out();
  EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "control channel open"); }, 1s))
      << out.out();
}

}  // namespace
