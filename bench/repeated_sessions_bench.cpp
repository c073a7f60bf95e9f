// Thirty sessions in a row on the real agent binary without a display (connect, the six channels,
// leave), through the signaling server of tools/ with a webrtcbin viewer in this process: whatever a
// session starts (threads, descriptors, child processes) goes with it, and memory does not grow with
// the number of sessions. Prints the figures after each session; ends with 1 when the counts after
// the last session exceed those after the first or RSS grew by 10 MB or more from session 10 to 30.
//
//   ./build/bench/vca_bench_repeated_sessions [sessions]      (default 30)
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "session/agent_fixture.h"
#include "session/technician.h"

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
      // stdio, not a stream: a process that ends while it is read fails the read, which a stream throws.
      std::FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r");
      if (!f) continue;
      char buffer[1024];
      const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, f);
      std::fclose(f);
      const std::string stat(buffer, got);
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

Footprint footprint(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/task"), entries(proc + "/fd"), children_of(pid), test_support::rss_kib(pid)};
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

int run(int sessions) {
  Server server;
  if (server.port == 0) {
    std::fprintf(stderr, "the signaling server did not start:\n%s\n", server.child.out().c_str());
    return 1;
  }
  Agent agent(server.port);
  if (agent.device_id.size() != 9) {
    std::fprintf(stderr, "the agent did not register:\n%s\n", agent.child->out().c_str());
    return 1;
  }
  auto& out = *agent.child;
  const int pid = out.pid();

  Footprint first, tenth, last;
  for (int session = 1; session <= sessions; ++session) {
    const size_t from = out.lines().size();
    {
      Technician viewer(server.port);
      if (!viewer.connect(agent.device_id, agent.password) || viewer.viewer->wait_channels(6, 90).size() != 6) {
        std::fprintf(stderr, "session %d did not open its channels:\n%s\n", session, out.out().c_str());
        return 1;
      }
      viewer.leave();
      if (!out.wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from)) {
        std::fprintf(stderr, "session %d did not end:\n%s\n", session, out.out().c_str());
        return 1;
      }
    }
    Footprint now = settled(pid);
    std::printf("session %2d: threads %d, descriptors %d, children %d, RSS %.1f MB\n", session, now.threads,
                now.descriptors, now.children, static_cast<double>(now.rss_kib) / 1024.0);
    std::fflush(stdout);
    if (session == 1) first = now;
    if (session == std::min(10, sessions)) tenth = now;
    last = now;
  }
  if (out.wait(0ms).has_value()) {
    std::fprintf(stderr, "the agent ended:\n%s\n", out.out().c_str());
    return 1;
  }
  const double growth_mb = static_cast<double>(last.rss_kib - tenth.rss_kib) / 1024.0;
  std::printf("after session 1: threads %d, descriptors %d, children %d; after session %d: %d, %d, %d\n",
              first.threads, first.descriptors, first.children, sessions, last.threads, last.descriptors,
              last.children);
  std::printf("RSS from session %d to %d: %+.1f MB\n", std::min(10, sessions), sessions, growth_mb);
  const bool returned = last.threads <= first.threads && last.descriptors <= first.descriptors &&
                        last.children <= first.children;
  if (!returned) std::printf("the counts did not return to those after the first session\n");
  if (growth_mb >= 10.0) std::printf("RSS grew by 10 MB or more\n");
  return returned && growth_mb < 10.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 30); }
