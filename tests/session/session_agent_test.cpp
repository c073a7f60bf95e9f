// The real agent binary against the real signaling server of tools/ and a webrtcbin viewer in this
// process, all on this machine: incoming -> accept -> session_ready -> offer -> answer -> ICE -> the six
// channels, then "peer_gone" and "session closed"; and a second session after the first.
#include <algorithm>
#include <csignal>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "session/local_addresses.h"
#include "technician.h"
#include "support/eventually.h"
#include "support/process.h"
#include "webrtc/gst_viewer.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::ChildProcess;


class SessionAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port);
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
    ASSERT_FALSE(agent->password.empty()) << agent->child->out();
  }
  void TearDown() override {
    agent.reset();
    server.reset();
  }

  // Runs one session to its end; returns the index of the agent's first output line after it.
  size_t one_session(size_t from) {
    Technician tech(server->port);
    EXPECT_TRUE(tech.connect(agent->device_id, agent->password)) << tech.socket.out() << agent->child->out();
    // Channels may reach the viewer in any order; their stream ids tell the order the agent made them.
    auto arrived = tech.viewer->wait_channels(6, 90);
    EXPECT_EQ(arrived.size(), 6u) << agent->child->out();
    std::vector<std::pair<int, std::string>> by_id;
    for (const auto& [label, id] : tech.viewer->channel_ids()) by_id.emplace_back(id, label);
    std::sort(by_id.begin(), by_id.end());
    std::vector<std::string> labels;
    for (const auto& [id, label] : by_id) labels.push_back(label);
    EXPECT_EQ(labels, kLabels) << agent->child->out();
    auto& out = *agent->child;
    EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "media connected"); }, 60s, from))
        << out.out();
    EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "control channel open"); }, 60s, from))
        << out.out();
    // Every channel is open at the viewer: a message on each goes through (none has a handler yet).
    for (const auto& label : kLabels) EXPECT_TRUE(tech.viewer->send_text(label, "{}")) << label;

    tech.leave();
    // The agent has no display here: its capture thread ended at the start, and the session kept its
    // channels without video.
    auto joined = out.wait_line(
        [](const std::string& l) { return contains(l, "capture loop stopped") && contains(l, "starting the Windows video pipeline"); },
        60s, from);
    auto closed = out.wait_line([](const std::string& l) { return contains(l, "session closed"); }, 60s, from);
    auto ended = out.wait_line([](const std::string& l) { return contains(l, "INFO velkarion_connect_agent: session ended"); },
                               60s, from);
    EXPECT_TRUE(joined && closed && ended) << out.out();
    if (joined && closed && ended) {
      EXPECT_LT(joined->first, closed->first);
      EXPECT_LT(closed->first, ended->first);
    }

    // The relay thread takes the agent's signals in as the viewer-client prints them.
    test_support::eventually([&] {
      std::lock_guard lock(tech.mutex);
      return tech.agent_candidates.size() >= session::host_addresses().size();
    });
    std::lock_guard lock(tech.mutex);
    // The one description the agent sent was the offer; every candidate went out once, in the agent's
    // form, and nothing marked the end of gathering.
    EXPECT_TRUE(tech.descriptions.size() == 1) << tech.socket.out();
    // One UDP host candidate per address the agent gathers on (no STUN or TURN server here): N gathered,
    // N sent.
    EXPECT_EQ(tech.agent_candidates.size(), session::host_addresses().size()) << tech.socket.out();
    std::set<std::string> seen;
    for (const auto& c : tech.agent_candidates) {
      EXPECT_EQ(c["sdpMid"], "");
      EXPECT_EQ(c["sdpMLineIndex"], 0);
      EXPECT_TRUE(c["usernameFragment"].is_null());
      if (!c["candidate"].is_string()) { ADD_FAILURE() << c.dump(); continue; }
      EXPECT_EQ(c["candidate"].get<std::string>().rfind("candidate:", 0), 0u) << c.dump();
      EXPECT_TRUE(seen.insert(c["candidate"].get<std::string>()).second) << "sent twice: " << c.dump();
    }
    return ended ? ended->first + 1 : out.lines().size();
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
};

TEST_F(SessionAgent, TwoSessionsInARowEachOpenTheSixChannelsAndCloseAfterTheCaptureThreadEnded) {
  size_t next = one_session(0);
  one_session(next);
  // Each session built its own peer connection: two offers, two "session closed".
  int closed = 0;
  for (const auto& l : agent->child->lines())
    if (contains(l, "session closed")) ++closed;
  EXPECT_EQ(closed, 2) << agent->child->out();
  EXPECT_FALSE(contains(agent->child->out(), "could not start media"));
}

// The viewer's answer sent a second time, while the session is up, is one the agent cannot apply. That
// ends the run with the error (status 1 and the error on standard error) or, where the agent keeps
// such a failure to the session, the session with "close"; either way the session's peer connection,
// channels and capture thread are closed first, and the process never dies of a signal (webrtcbin's
// teardown once corrupted the heap here). A few rounds: the fault came in about a third of the runs.
TEST(SessionEnd, AnAnswerSentTwiceClosesTheSessionAndNeverEndsTheAgentWithASignal) {
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Agent agent(server.port);
    ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
    auto& out = *agent.child;
    Technician tech(server.port);
    ASSERT_TRUE(tech.connect(agent.device_id, agent.password)) << tech.socket.out() << out.out();
    ASSERT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << out.out();
    ASSERT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "media connected"); }, 60s)) << out.out();

    tech.send_answer();
    // The run's end says nothing to the viewer; a session's end alone says "close", which the server
    // hands on to the viewer as "closed".
    std::optional<int> status;
    bool viewer_told = false;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          status = out.wait(0ms);
          viewer_told = contains(tech.socket.out(), "\"closed\"");
          return status || viewer_told;
        },
        90s, 50ms))
        << out.out();
    if (!status) {
      // Only the session ended: it was closed, the agent is still up, and Ctrl-C ends it cleanly.
      EXPECT_TRUE(out.wait_for("session closed", 60s)) << out.out();
      out.send_signal(SIGINT);
      status = out.wait(60s);
      ASSERT_TRUE(status) << out.out();
      EXPECT_EQ(*status, 0) << out.out();
      continue;
    }
    EXPECT_EQ(*status, 1) << "-1 is a signal:\n" << out.out();
    EXPECT_TRUE(contains(out.out(), "session closed")) << out.out();
    EXPECT_TRUE(contains(out.out(), "set_remote_description")) << out.out();
  }
}

}  // namespace
