// Thirty sessions in a row on the real agent binary without a display (connect, the six channels,
// leave): whatever a session starts (threads, descriptors, child processes) goes with it, and memory
// does not grow with the number of sessions. The figures are printed for each session.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "technician.h"

namespace {

struct Footprint {
  int threads = 0;
  int descriptors = 0;
  int children = 0;
  long rss_kib = 0;
  bool operator==(const Footprint& o) const {
    return threads == o.threads && descriptors == o.descriptors && children == o.children;
  }
};

int entries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Processes whose parent is `pid` (field 4 of /proc/<n>/stat, after the parenthesised name).
int children_of(int pid) {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat{std::istreambuf_iterator<char>(in), {}};
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int parent = 0;
      if (rest >> state >> parent && parent == pid) ++n;
    }
    ::closedir(d);
  }
  return n;
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

Footprint footprint(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/task"), entries(proc + "/fd"), children_of(pid), rss_kib(pid)};
}

// The footprint once the last session's threads have wound down: the same counts five looks in a row.
Footprint settled(int pid) {
  Footprint last = footprint(pid);
  int same = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (same < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    Footprint now = footprint(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

TEST(RepeatedSessions, EachSessionTakesWhatItStartedWithItAndMemoryStaysFlat) {
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port);
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  auto& out = *agent.child;
  const int pid = out.pid();

  Footprint first, tenth, last;
  for (int session = 1; session <= 30; ++session) {
    const size_t from = out.lines().size();
    {
      Technician viewer(server.port);
      ASSERT_TRUE(viewer.connect(agent.device_id, agent.password)) << session << viewer.socket.out() << out.out();
      ASSERT_EQ(viewer.viewer->wait_channels(6, 90).size(), 6u) << session << out.out();
      viewer.leave();
      ASSERT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from))
          << session << out.out();
    }
    Footprint now = settled(pid);
    std::printf("session %2d: threads %d, descriptors %d, children %d, RSS %.1f MB\n", session, now.threads,
                now.descriptors, now.children, static_cast<double>(now.rss_kib) / 1024.0);
    std::fflush(stdout);
    if (session == 1) first = now;
    if (session == 10) tenth = now;
    last = now;
  }
  ASSERT_FALSE(out.wait(0ms).has_value()) << out.out();
  EXPECT_LE(last.threads, first.threads);
  EXPECT_LE(last.descriptors, first.descriptors);
  EXPECT_LE(last.children, first.children);
  const double growth_mb = static_cast<double>(last.rss_kib - tenth.rss_kib) / 1024.0;
  std::printf("RSS from session 10 to 30: %+.1f MB\n", growth_mb);
  EXPECT_LT(growth_mb, 10.0);
}

}  // namespace
