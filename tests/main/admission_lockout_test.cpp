// The real agent binary against the signaling server of tools/: a flood of wrong passwords from
// hostile viewers is mostly refused unjudged, the log stays short, and once the lock-out has run out
// the session password lets a technician in, whose session opens its six channels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "technician.h"

namespace {

constexpr const char* kLocked = "too many incorrect passwords; try again later";

size_t count_lines(const std::vector<std::string>& lines, size_t from, const std::string& needle) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i)
    if (contains(lines[i], needle)) ++n;
  return n;
}

}  // namespace

TEST(AdmissionLockout, AThousandWrongPasswordsAreMostlyRefusedUnjudgedAndTheRightOneLaterOpensTheSession) {
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  // At the default level, as a person runs it: the log that a flood must not grow.
  Agent agent(server.port, std::nullopt, {{"VELKARION_LOG", std::nullopt}});
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  auto& out = *agent.child;
  ASSERT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "online device="); }, 60s)) << out.out();
  const size_t before = out.lines().size();

  auto flood = test_support::run_process(
      NODE_EXECUTABLE,
      {FLOOD_SCRIPT, "--port", std::to_string(server.port), "--device", agent.device_id, "--count", "1000"},
      {.env = {{"TOOLS_DIR", TOOLS_DIR}}, .timeout = 240s});
  ASSERT_EQ(flood.exit_code, 0) << flood.err;
  auto summary = Json::parse(flood.out);
  EXPECT_EQ(summary["answered"], 1000) << summary.dump();
  EXPECT_TRUE(summary["other"].empty()) << summary.dump();
  const int judged = summary["reasons"].value("incorrect password", 0);
  const int locked = summary["reasons"].value(kLocked, 0);
  EXPECT_GE(judged, 5) << summary.dump();
  EXPECT_LE(judged, 10) << summary.dump();
  EXPECT_EQ(judged + locked, 1000) << summary.dump();
  ::testing::Test::RecordProperty("judged", judged);
  EXPECT_EQ(count_lines(out.lines(), before, "refusing: incorrect password"), static_cast<size_t>(judged));

  Technician tech(server.port);
  ASSERT_TRUE(tech.connect_when_let_in(agent.device_id, agent.password, kLocked, 120s))
      << tech.socket.out() << out.out();
  auto admitted = out.wait_line([](const std::string& l) { return contains(l, "admitting viewer"); }, 60s, before);
  ASSERT_TRUE(admitted) << out.out();
  // Everything the flood and the admission wrote: the judged refusals, the lock-outs and their ends.
  ::testing::Test::RecordProperty("log_lines", static_cast<int>(admitted->first + 1 - before));
  EXPECT_LT(admitted->first + 1 - before, 30u) << out.out();
  EXPECT_GE(count_lines(out.lines(), before, "viewer lock-out ended"), 1u) << out.out();

  EXPECT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << out.out();
  tech.leave();
  EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "INFO velkarion_connect_agent: session ended"); },
                            60s, admitted->first))
      << out.out();
}
