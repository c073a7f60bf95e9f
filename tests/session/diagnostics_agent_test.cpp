// The real agent binary answering diagnostics requests of a webrtcbin viewer through the signaling
// server of tools/. It runs inside a network namespace of its own whose only interface is loopback
// (CTest starts it through tests/turn/loopback_only.sh), so the real "network" command reads an
// empty ARP cache and no probe reaches another machine.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "support/process.h"
#include "technician.h"

namespace {

// The interfaces of this process's network namespace, from /proc/net/dev.
std::vector<std::string> interfaces() {
  std::ifstream dev("/proc/net/dev");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(dev, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string n;
    name >> n;
    names.push_back(n);
  }
  return names;
}

// Every diagnostics message up to and including the last piece of the reply to `id`.
struct Reply {
  std::vector<std::string> kinds;  // "dxp" / "dxr" in arrival order
  std::string joined;
  bool ok = false;
};

std::optional<Reply> read_reply(Technician& tech, const std::string& id) {
  Reply reply;
  for (;;) {
    auto m = tech.viewer->pop_message("diagnostics", 90s);
    if (!m) return std::nullopt;
    auto j = Json::parse(m->data);
    EXPECT_EQ(j["id"], id) << m->data;
    reply.kinds.push_back(j["t"]);
    if (j["t"] != "dxr") continue;
    reply.ok = j["ok"];
    reply.joined += j["payload"].get<std::string>();
    if (j["seq"].get<std::size_t>() + 1 == j["total"].get<std::size_t>()) return reply;
  }
}

}  // namespace

TEST(DiagnosticsAgent, CommandsRunInTheSessionAndAnswerTheViewerInOrder) {
  // Never let "network" read the ARP table of a machine with neighbours.
  if (interfaces() != std::vector<std::string>{"lo"}) GTEST_SKIP() << "needs a network namespace with loopback only";

  test_support::TempDir no_tools;
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  // adb is nowhere the agent looks: PATH holds an empty folder, the SDK variables are unset and HOME
  // is the agent's own fresh folder.
  Agent agent(server.port, std::nullopt,
              {{"PATH", no_tools.path()}, {"ANDROID_HOME", std::nullopt}, {"ANDROID_SDK_ROOT", std::nullopt}});
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  Technician tech(server.port);
  ASSERT_TRUE(tech.connect(agent.device_id, agent.password)) << tech.socket.out() << agent.child->out();
  ASSERT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << agent.child->out();
  auto& out = *agent.child;
  ASSERT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "diagnostics channel open"); }, 60s))
      << out.out();

  ASSERT_TRUE(tech.viewer->send_text("diagnostics", R"({"t":"dx","id":"inv","cmd":"inventory"})"));
  ASSERT_TRUE(tech.viewer->send_text("diagnostics", R"({"t":"dx","id":"net","cmd":{"network":null}})"));

  auto inventory = read_reply(tech, "inv");
  ASSERT_TRUE(inventory) << out.out();
  EXPECT_EQ(inventory->kinds.front(), "dxp");
  ASSERT_TRUE(inventory->ok) << inventory->joined;
  auto report = nlohmann::ordered_json::parse(inventory->joined);
  ASSERT_TRUE(report.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"devices", "attention_count"}));
  EXPECT_TRUE(report["devices"].is_array());
  EXPECT_TRUE(report["attention_count"].is_number_unsigned());
  for (const auto& device : report["devices"]) {
    EXPECT_EQ(device.begin().key(), "id");
    EXPECT_TRUE(device["capabilities"].is_array()) << device.dump();
    EXPECT_EQ(device["health"].begin().key(), "state");
  }

  auto network = read_reply(tech, "net");
  ASSERT_TRUE(network) << out.out();
  EXPECT_EQ(network->kinds, (std::vector<std::string>{"dxp", "dxr"}));
  ASSERT_TRUE(network->ok) << network->joined;
  auto findings = Json::parse(network->joined);
  ASSERT_EQ(findings.size(), 1u) << network->joined;
  EXPECT_EQ(findings[0]["severity"], "info");
  EXPECT_EQ(findings[0]["title"], "No other devices found on the network");

  ASSERT_TRUE(tech.viewer->send_text("diagnostics", R"({"t":"dx","id":"adb","cmd":"android"})"));
  auto android = read_reply(tech, "adb");
  ASSERT_TRUE(android) << out.out();
  EXPECT_FALSE(android->ok);
  EXPECT_EQ(android->joined,
            "Android platform-tools are not installed on this machine, so no Android device can be inspected from "
            "here.");
  EXPECT_TRUE(out.wait_line(
      [](const std::string& l) { return contains(l, "WARN") && contains(l, "diagnostics failed") && contains(l, "Android"); },
      60s))
      << out.out();
  EXPECT_TRUE(out.wait_line(
      [](const std::string& l) { return contains(l, "diagnostics requested by viewer") && contains(l, "Network"); }, 60s));

  tech.leave();
  EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "session closed"); }, 60s)) << out.out();
}
