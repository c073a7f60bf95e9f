// The real agent binary on a private Xvfb screen that never changes, against the signaling server of
// tools/ and a webrtcbin viewer in this process: a session whose viewer stays stays up however idle it
// is, and a viewer whose peer connection goes away while its signaling socket stays open (so the server
// sends no "peer_gone") ends its session by itself, after which the next viewer gets in.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/xvfb.h"
#include "technician.h"

namespace {

using namespace std::chrono_literals;

TEST(MediaLostAgent, AnIdleSessionKeepsRunningAndAVanishedViewerFreesTheDevice) {
  std::string error;
  auto xvfb = test_support::Xvfb::start("640x480x24", &error);
  ASSERT_TRUE(xvfb) << error;
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port, xvfb->display());
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  auto& out = *agent.child;
  auto ended_for_media = [](const std::string& l) {
    return contains(l, "INFO velkarion_connect_agent: session ended") && contains(l, "reason=media connection lost");
  };

  {
    Technician tech(server.port);
    ASSERT_TRUE(tech.connect(agent.device_id, agent.password)) << tech.socket.out() << out.out();
    ASSERT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << out.out();
    ASSERT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "media connected"); }, 60s)) << out.out();

    // A minute on a still desktop (one picture, then only the viewer's receiver reports and the
    // connection's own checks): the session is still there afterwards.
    std::this_thread::sleep_for(65s);
    EXPECT_FALSE(contains(out.out(), "session ended")) << out.out();
    EXPECT_FALSE(contains(out.out(), "media connection failed")) << out.out();
    const size_t before = out.lines().size();

    // The viewer's peer connection vanishes; its socket to the server stays open.
    tech.stop = true;
    tech.relay.join();
    tech.viewer.reset();
    auto ended = out.wait_line(ended_for_media, 45s, before);
    ASSERT_TRUE(ended) << out.out();
    EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "session closed"); }, 30s, before))
        << out.out();
    // The agent's "close" reached the server, which told the viewer still listening.
    EXPECT_TRUE(tech.socket.wait_line(
        [](const std::string& l) { return contains(l, "\"closed\"") && contains(l, "media connection lost"); }, 30s))
        << tech.socket.out();
  }

  // The device is free again: the next viewer with the password is admitted and its channels open.
  Technician next(server.port);
  ASSERT_TRUE(next.connect(agent.device_id, agent.password)) << next.socket.out() << out.out();
  EXPECT_EQ(next.viewer->wait_channels(6, 90).size(), 6u) << out.out();
  EXPECT_FALSE(contains(out.out(), "device is already in a session")) << out.out();
  int ends = 0;
  for (const auto& l : out.lines())
    if (ended_for_media(l)) ++ends;
  EXPECT_EQ(ends, 1) << out.out();
}

}  // namespace
