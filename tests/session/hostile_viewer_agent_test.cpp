// The real agent binary against the signaling server of tools/ (with its test hooks, so frames no
// well-behaved server would send can reach the agent) and a webrtcbin viewer in this process: what a
// hostile viewer or a broken server sends never takes the agent offline. Nesting far deeper than any
// message of the protocol is refused and the session goes on; a viewer's description that cannot be
// used ends that viewer's session only, and the next viewer gets in.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "technician.h"

namespace {

using namespace std::chrono_literals;

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

bool still_running(ChildProcess& child) { return !child.wait(0ms).has_value(); }

class HostileViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(std::vector<std::string>{"--test-hooks"});
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port);
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
  }

  // The device is free: a new viewer is admitted and gets all six channels.
  void next_viewer_gets_six_channels() {
    Technician next(server->port);
    ASSERT_TRUE(next.connect(agent->device_id, agent->password)) << next.socket.out() << agent->child->out();
    EXPECT_EQ(next.viewer->wait_channels(6, 90).size(), 6u) << agent->child->out();
    EXPECT_FALSE(contains(agent->child->out(), "device is already in a session")) << agent->child->out();
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
};

TEST_F(HostileViewer, DeepNestingIsRefusedWhileTheAgentStaysOnlineAndTheSessionGoesOn) {
  auto& out = *agent->child;
  {
    Technician tech(server->port);
    ASSERT_TRUE(tech.connect(agent->device_id, agent->password)) << tech.socket.out() << out.out();
    ASSERT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << out.out();
    ASSERT_FALSE(tech.session_id.empty()) << tech.socket.out();
    const size_t before = out.lines().size();

    // A "signal" for this very session whose payload nests 100,000 deep, and a frame of a million
    // "[": both are undecodable frames, logged and dropped.
    const std::string deep = nested(100'000);
    tech.to_device(agent->device_id,
                   R"({"type":"signal","data":{"session_id":")" + tech.session_id + R"(","payload":)" + deep + "}}");
    tech.to_device(agent->device_id, std::string(1'000'000, '['));
    auto undecodable = [](const std::string& l) {
      return contains(l, "undecodable frame") && contains(l, "nests deeper than 512 levels");
    };
    auto first = out.wait_line(undecodable, 60s, before);
    ASSERT_TRUE(first) << out.out();
    ASSERT_TRUE(out.wait_line(undecodable, 60s, first->first + 1)) << out.out();

    // A message on every channel nesting as deep as one message can carry (the agent's offer states
    // no largest message, so 64 KiB is the viewer's limit), each refused by that channel's reader.
    const std::string deep_message = R"({"t":"x","pad":)" + nested(32'000) + "}";
    for (const auto& label : kLabels) EXPECT_TRUE(tech.viewer->send_text(label, deep_message)) << label;
    for (const char* refused : {"undecodable control message", "ignoring an unrecognised diagnostics message",
                                "ignoring an unrecognised transfer message", "undecodable clipboard message",
                                "undecodable remediate message"})
      EXPECT_TRUE(out.wait_line([&](const std::string& l) { return contains(l, refused); }, 60s, before))
          << refused << "\n" << out.out().substr(0, 20000);

    // The session goes on: a request on its transfer channel is still answered.
    const std::string listing = R"({"t":"list","id":"after-deep","path":")" + agent->home.path() + R"("})";
    ASSERT_TRUE(tech.viewer->send_text("transfer", listing));
    bool answered = false;
    while (auto reply = tech.viewer->pop_message("transfer", 60s)) {
      auto j = Json::parse(reply->data, nullptr, false);
      if (!j.is_discarded() && j.value("id", "") == "after-deep") {
        answered = true;
        break;
      }
    }
    EXPECT_TRUE(answered) << out.out();
    EXPECT_TRUE(still_running(out)) << out.out();
    EXPECT_FALSE(contains(out.out(), "session ended")) << out.out();
    EXPECT_FALSE(contains(out.out(), "signaling lost")) << out.out();
    tech.leave();
    ASSERT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, before))
        << out.out();
  }
  next_viewer_gets_six_channels();
  EXPECT_TRUE(still_running(out)) << out.out();
}

// Each case ends only its own session: the viewer is told why, the agent logs the end and stays up.
struct RefusedSignal {
  const char* name;
  // The viewer's first description, or null for its own answer.
  std::function<Json(const Technician&)> answer;
  // Sent after the viewer's own answer has been applied; null for none.
  std::function<Json(const Technician&)> then;
};

TEST_F(HostileViewer, ADescriptionTheAgentCannotUseEndsOnlyThatSession) {
  const std::string no_media = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::vector<RefusedSignal> cases = {
      {"an answer sent twice", nullptr,
       [](const Technician& t) { return Json{{"description", {{"sdp", t.answer_sdp}, {"type", "answer"}}}}; }},
      {"an answer without a media section",
       [&](const Technician&) { return Json{{"description", {{"sdp", no_media}, {"type", "answer"}}}}; }, nullptr},
      {"an undecodable description",
       [](const Technician&) { return Json{{"description", {{"type", "answer"}}}}; }, nullptr},
  };
  auto& out = *agent->child;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = out.lines().size();
    {
      Technician tech(server->port);
      Json first = nullptr;
      if (c.answer) first = c.answer(tech);
      ASSERT_TRUE(tech.connect(agent->device_id, agent->password, first)) << tech.socket.out() << out.out();
      if (c.then) {
        ASSERT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << out.out();
        tech.send_signal(c.then(tech));
      }
      EXPECT_TRUE(out.wait_line(
          [](const std::string& l) {
            return contains(l, "WARN velkarion_connect_agent: the viewer's signal was refused; ending the session");
          },
          60s, before))
          << out.out();
      EXPECT_TRUE(out.wait_line(
          [](const std::string& l) {
            return contains(l, "INFO velkarion_connect_agent: session ended") &&
                   contains(l, "reason=the viewer's connection offer was refused");
          },
          60s, before))
          << out.out();
      EXPECT_TRUE(tech.socket.wait_line(
          [](const std::string& l) {
            return contains(l, "\"closed\"") && contains(l, "the viewer's connection offer was refused");
          },
          30s))
          << tech.socket.out();
    }
    EXPECT_TRUE(still_running(out)) << out.out();
    next_viewer_gets_six_channels();
    // The next viewer's leaving ends its session before the next case begins.
    ASSERT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "INFO velkarion_connect_agent: session ended") &&
                                                                contains(l, "reason=viewer left"); },
                              60s, before))
        << out.out();
  }
  EXPECT_FALSE(contains(out.out(), "signaling task exited")) << out.out();
}

}  // namespace
