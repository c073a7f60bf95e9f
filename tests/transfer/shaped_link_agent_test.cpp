// A put beside a get over a link shaped as a home line is (slow from the agent, fast towards it), and
// over a slow link both ways: the real agent binary, the signaling server of tools/ and a webrtcbin
// viewer that reads all the while and paces its own frames by its buffered amount, as the viewer page
// does. Runs inside a network namespace of its own (tests/turn/loopback_only.sh), where it shapes the
// loopback with tc: an htb class for the agent's UDP source ports, or a tbf for everything.
//
// The suite runs one short case; VCA_TEST_SHAPED_FULL=1 runs 64 MiB each way at an agent uplink of 1
// and 4 Mbit/s and at 16 Mbit/s both ways, and VCA_TEST_SHAPED_WAIT_GET=1 also waits for each get to
// arrive whole (at 1 Mbit/s that takes some ten minutes).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/agent_fixture.h"
#include "session/technician.h"
#include "transfer/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using transfer_test::read_all;
using transfer_test::sha256;

bool chosen(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string(v) != "0";
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// The UDP ports the process `pid` has bound, from ss inside this namespace.
std::set<int> udp_ports(int pid) {
  std::set<int> ports;
  FILE* out = ::popen("ss -Hunap", "r");
  if (!out) return ports;
  char line[1024];
  const std::regex local(R"(^\S+\s+\d+\s+\d+\s+\S+:(\d+)\s)");
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  while (std::fgets(line, sizeof line, out)) {
    const std::string l(line);
    std::smatch m;
    if (l.find(owner) != std::string::npos && std::regex_search(l, m, local)) ports.insert(std::stoi(m[1]));
  }
  ::pclose(out);
  return ports;
}

struct Shaping {
  const char* name;
  int agent_uplink_mbit;  // the agent's UDP source ports through a class of this rate
  int both_ways_mbit;     // or everything through a tbf of this rate
};

// Shapes the namespace's loopback for as long as it lives.
class ShapedLoopback {
 public:
  ShapedLoopback(const Shaping& shaping, const std::set<int>& agent_ports) {
    if (shaping.both_ways_mbit > 0) {
      ok_ = shell("tc qdisc add dev lo root tbf rate " + std::to_string(shaping.both_ways_mbit) +
                  "mbit burst 64kb latency 400ms") == 0;
      return;
    }
    ok_ = shell("tc qdisc add dev lo root handle 1: htb default 20 2>/dev/null") == 0 &&
          shell("tc class add dev lo parent 1: classid 1:10 htb rate " + std::to_string(shaping.agent_uplink_mbit) +
                "mbit 2>/dev/null") == 0 &&
          shell("tc class add dev lo parent 1: classid 1:20 htb rate 10gbit 2>/dev/null") == 0;
    for (int port : agent_ports)
      ok_ = ok_ && shell("tc filter add dev lo parent 1: protocol ip u32 match ip sport " + std::to_string(port) +
                         " 0xffff flowid 1:10") == 0;
  }
  ~ShapedLoopback() { shell("tc qdisc del dev lo root 2>/dev/null"); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

void fill(std::string& bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (auto& c : bytes) c = static_cast<char>(random());
}

class ShapedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 && shell("tc qdisc show dev lo >/dev/null 2>&1") != 0) GTEST_SKIP() << "tc is not allowed here";
    ::unsetenv("USERPROFILE");
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port, std::nullopt,
                                    std::map<std::string, std::optional<std::string>>{
                                        {"VELKARION_LOG", "velkarion_connect_agent=info"}});
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
    inbox = fs::path(agent->home.path()) / "Downloads" / "Velkarion AI Dunmarle";
    files = fs::path(agent->home.path()) / "files";
    fs::create_directories(files);
  }

  void put_beside_get(const Shaping& shaping, std::size_t size, bool wait_for_get);

  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  fs::path inbox;
  fs::path files;
  size_t from = 0;
};

void ShapedLink::put_beside_get(const Shaping& shaping, std::size_t size, bool wait_for_get) {
  SCOPED_TRACE(shaping.name);
  from = agent->child->lines().size();  // what an earlier case logged, its session's end too, is behind us
  std::string outgoing(size, '\0');
  std::string incoming(size, '\0');
  fill(outgoing, 1);
  fill(incoming, 2);
  const std::string name = "incoming-" + std::to_string(from) + ".bin";
  const fs::path fetched_file = files / "outgoing.bin";
  std::ofstream(fetched_file, std::ios::binary) << outgoing;

  Technician tech(server->port);
  ASSERT_TRUE(tech.connect(agent->device_id, agent->password)) << tech.socket.out() << agent->child->out();
  ASSERT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << agent->child->out();
  auto& viewer = *tech.viewer;
  const std::set<int> ports = udp_ports(agent->child->pid());
  ASSERT_FALSE(ports.empty()) << "no UDP port of the agent found";
  ShapedLoopback shaped(shaping, ports);
  ASSERT_TRUE(shaped.ok()) << "could not shape the loopback";

  const auto request = [&](const Json& j) { return viewer.send_text("transfer", j.dump()); };
  ASSERT_TRUE(request({{"t", "put"}, {"id", "p"}, {"name", name}, {"size", size}}));
  const auto ready = viewer.pop_message("transfer", 60s);
  ASSERT_TRUE(ready) << agent->child->out();
  ASSERT_EQ(Json::parse(ready->data), Json::parse(R"({"t":"ready","id":"p"})"));
  ASSERT_TRUE(request({{"t", "get"}, {"id", "g"}, {"path", fetched_file.string()}}));
  const auto asked = Clock::now();
  std::atomic<bool> stop{false};  // the session ended or the test gave up: a full queue never drains
  std::thread putting([&] {
    for (size_t at = 0; at < incoming.size(); at += 16'384) {
      while (viewer.buffered_amount("transfer") > 131'072)
        if (stop) return;
        else std::this_thread::sleep_for(2ms);
      const std::string_view slice = std::string_view(incoming).substr(at, 16'384);
      if (!viewer.send_binary("transfer", std::vector<std::uint8_t>(slice.begin(), slice.end()))) return;
    }
    viewer.send_text("transfer", Json{{"t", "done"}, {"id", "p"}}.dump());
  });

  const auto ended = [&] {
    const auto lines = agent->child->lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (contains(lines[i], "session ended")) return true;
    return false;
  };
  // At 1 Mbit/s a 64 MiB get takes some ten minutes; the put alone much less.
  const auto give_up = asked + std::chrono::seconds(wait_for_get ? 1200 : 300);
  std::string fetched;
  std::optional<double> saved_after, sent_after;
  std::size_t progress = 0;
  while ((!saved_after || (wait_for_get && !sent_after)) && Clock::now() < give_up && !ended()) {
    auto m = viewer.pop_message("transfer", 1s);
    if (!m) continue;
    if (!m->is_string) {
      fetched += m->data;
      continue;
    }
    const Json reply = Json::parse(m->data);
    const double after = std::chrono::duration<double>(Clock::now() - asked).count();
    if (reply["t"] == "progress") ++progress;
    else if (reply["t"] == "saved") saved_after = after;
    else if (reply["t"] == "sent") sent_after = after;
    else EXPECT_EQ(reply["t"], "sending") << reply.dump();
  }
  stop = true;
  putting.join();
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  std::printf("[%s] %zu MiB put beside a %zu MiB get: put saved %s; %zu progress answers; get %s (%.1f MiB of it "
              "arrived)\n",
              shaping.name, size >> 20, size >> 20,
              saved_after ? (std::to_string(*saved_after) + " s after the get was asked").c_str()
                          : ("not after " + std::to_string(took) + " s").c_str(),
              progress, sent_after ? ("whole after " + std::to_string(*sent_after) + " s").c_str() : "not whole",
              static_cast<double>(fetched.size()) / (1 << 20));
  const auto lines = agent->child->lines();
  for (size_t i = from; i < lines.size(); ++i) {
    EXPECT_FALSE(contains(lines[i], "the viewer sends more than it reads")) << lines[i];
    EXPECT_FALSE(contains(lines[i], "session ended")) << lines[i];
  }
  ASSERT_TRUE(saved_after) << session_end_lines(*agent->child);
  EXPECT_EQ(sha256(read_all(inbox / name)), sha256(incoming));
  if (sent_after) EXPECT_EQ(sha256(fetched), sha256(outgoing));
  if (wait_for_get) EXPECT_TRUE(sent_after);

  tech.leave();
  auto left = agent->child->wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from);
  ASSERT_TRUE(left) << agent->child->out();
  from = left->first + 1;
}

TEST_F(ShapedLink, AnHonestPutBesideAGetIsSavedWhileTheAgentsUplinkIsSlow) {
  if (!chosen("VCA_TEST_SHAPED_FULL")) {
    // Past the channel's bound of what waits unhandled, so that a put whose bytes waited for the uplink
    // would end the session; the get is not waited for.
    put_beside_get({"agent uplink 1 Mbit/s", 1, 0}, 24u << 20, false);
    return;
  }
  const bool wait_for_get = chosen("VCA_TEST_SHAPED_WAIT_GET");
  for (const Shaping& shaping : {Shaping{"agent uplink 1 Mbit/s", 1, 0}, Shaping{"agent uplink 4 Mbit/s", 4, 0},
                                 Shaping{"16 Mbit/s both ways", 0, 16}}) {
    // Each case has a session of its own: one that failed leaves the next to run (an older build's
    // figures at every rate).
    put_beside_get(shaping, 64u << 20, wait_for_get);
  }
}

}  // namespace
