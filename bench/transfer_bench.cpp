// File transfer throughput through the real agent binary: a 256 MiB put and its get between the agent
// and a webrtcbin viewer in this process, then a put and a get of that size at once, over the signaling
// server of tools/ on loopback; then how long a "list" waits for its answer with no get and during
// gets of that size (200 lists each, one every 100 ms, the viewer reading all the while). Prints MB/s
// each way beside the ceiling the agent's pacing allows on a link that drains faster than one 20 ms
// wait (131,072 + 16,384 bytes per wait), the agent's CPU time per MiB (user + system, from /proc), and
// the lists' waits. The viewer paces its frames by the channel's buffered amount as the viewer page does.
// Beside each rate it prints how much of the time of the CPUs this process may run on the host gave to
// others (steal, from /proc/stat): on a shared virtual machine that share moves a rate more than most
// changes of the agent do, so two builds' figures compare only at like steal.
//
//   ./build/bench/vca_bench_transfer [MiB]      (default 256)
//
// It prints figures and never fails on a time.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/agent_fixture.h"
#include "session/technician.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The agent's CPU time so far, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat{std::istreambuf_iterator<char>(in), {}};
  // Fields after the command name (which may hold blanks) start behind its closing parenthesis.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Steal and all time so far, in clock ticks, summed over the CPUs this process may run on.
struct CpuTicks {
  unsigned long long steal = 0, total = 0;
};

CpuTicks cpu_ticks() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::ifstream in("/proc/stat");
  CpuTicks ticks;
  for (std::string line; std::getline(in, line);) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
      continue;
    std::istringstream fields(line.substr(line.find(' ')));
    // user nice system idle iowait irq softirq steal: guest time is counted in user already.
    unsigned long long value = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {
      ticks.total += value;
      if (i == 7) ticks.steal += value;
    }
  }
  return ticks;
}

// The share of `since` to now that the host gave to others, in per cent.
double steal_percent(const CpuTicks& since) {
  CpuTicks now = cpu_ticks();
  const auto total = now.total - since.total;
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(now.steal - since.steal) / static_cast<double>(total);
}

// The next text reply on "transfer" other than "progress"; binary frames are counted into `bytes`.
std::optional<Json> reply(test_support::GstViewer& viewer, std::uint64_t* bytes = nullptr) {
  while (auto m = viewer.pop_message("transfer", 120s)) {
    if (!m->is_string) {
      if (bytes) *bytes += m->data.size();
      continue;
    }
    Json j = Json::parse(m->data);
    if (j["t"] != "progress") return j;
  }
  return std::nullopt;
}

// A put's bytes in 16,384-byte frames, each once the viewer's own queue has room.
void send_paced(test_support::GstViewer& viewer, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> frame;
  for (std::size_t at = 0; at < content.size(); at += 16'384) {
    while (viewer.buffered_amount("transfer") > 131'072) std::this_thread::sleep_for(1ms);
    frame.assign(content.begin() + static_cast<std::ptrdiff_t>(at),
                 content.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + 16'384, content.size())));
    viewer.send_binary("transfer", frame);
  }
}

struct Waits {
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  std::size_t count = 0;
};

Waits summary(std::vector<double> ms) {
  Waits w;
  w.count = ms.size();
  if (ms.empty()) return w;
  std::sort(ms.begin(), ms.end());
  w.median_ms = ms[ms.size() / 2];
  w.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  w.max_ms = ms.back();
  return w;
}

// `count` lists of `folder`, one every kListSpacing (or once the last one was answered, if later): the
// time from each request to its "listing". With `get_path`, a get of it runs throughout (a new one as
// soon as one is "sent"), so the lists are spread over whole gets rather than their first moments, and
// every frame on the way is taken as it comes. Empty when an answer failed to come.
constexpr auto kListSpacing = 100ms;

std::vector<double> list_waits(test_support::GstViewer& viewer, const std::string& folder, std::size_t count,
                               const std::string& get_path) {
  std::vector<double> waits;
  bool getting = false;
  std::uint64_t gets = 0;
  bool failed = false;
  // Takes one message of the agent's; true for a listing.
  auto take = [&](const test_support::GstViewer::Received& m) {
    if (!m.is_string) return false;
    Json j = Json::parse(m.data);
    if (j["t"] == "sent") getting = false;
    if (j["t"] == "err") {
      std::fprintf(stderr, "list during get: %s\n", j.dump().c_str());
      failed = true;
    }
    return j["t"] == "listing";
  };
  const std::string list = Json{{"t", "list"}, {"id", "l"}, {"path", folder}}.dump();
  auto next_at = Clock::now();
  while (waits.size() < count && !failed) {
    for (auto now = Clock::now(); now < next_at; now = Clock::now()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_at - now) + 1ms;
      auto m = viewer.pop_message("transfer", left);
      if (m) take(*m);
    }
    if (!get_path.empty() && !getting) {
      const std::string id = "lg" + std::to_string(gets++);
      viewer.send_text("transfer", Json{{"t", "get"}, {"id", id}, {"path", get_path}}.dump());
      getting = true;
    }
    auto t0 = Clock::now();
    viewer.send_text("transfer", list);
    for (;;) {
      auto m = viewer.pop_message("transfer", 120s);
      if (!m || failed) return {};
      if (take(*m)) break;
    }
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    next_at = t0 + kListSpacing;
  }
  // The last get runs to its end, so that nothing of it is left for what follows.
  while (getting && !failed) {
    auto m = viewer.pop_message("transfer", 120s);
    if (!m) return {};
    take(*m);
  }
  return failed ? std::vector<double>{} : waits;
}

int run(std::uint64_t mib) {
  ::unsetenv("USERPROFILE");
  Server server;
  if (server.port == 0) {
    std::fprintf(stderr, "the signaling server did not start:\n%s\n", server.child.out().c_str());
    return 1;
  }
  Agent agent(server.port);
  if (agent.device_id.empty()) {
    std::fprintf(stderr, "the agent did not register:\n%s\n", agent.child->out().c_str());
    return 1;
  }
  Technician tech(server.port);
  if (!tech.connect(agent.device_id, agent.password) || tech.viewer->wait_channels(6, 90).size() != 6 ||
      !agent.child->wait_line([](const std::string& l) { return contains(l, "transfer channel open"); }, 60s)) {
    std::fprintf(stderr, "no session:\n%s\n", agent.child->out().c_str());
    return 1;
  }
  test_support::GstViewer& viewer = *tech.viewer;
  const std::uint64_t size = mib * 1024 * 1024;
  std::vector<std::uint8_t> content(size);
  std::mt19937_64 random(7);
  for (auto& b : content) b = static_cast<std::uint8_t>(random());

  // Put: from the request to "saved".
  double cpu0 = cpu_seconds(agent.child->pid());
  CpuTicks ticks0 = cpu_ticks();
  auto t0 = Clock::now();
  viewer.send_text("transfer", Json{{"t", "put"}, {"id", "p"}, {"name", "bench.bin"}, {"size", size}}.dump());
  auto ready = reply(viewer);
  if (!ready || (*ready)["t"] != "ready") {
    std::fprintf(stderr, "put refused: %s\n", ready ? ready->dump().c_str() : "no reply");
    return 1;
  }
  send_paced(viewer, content);
  viewer.send_text("transfer", R"({"t":"done","id":"p"})");
  auto saved = reply(viewer);
  double put_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double put_cpu = cpu_seconds(agent.child->pid()) - cpu0;
  const double put_steal = steal_percent(ticks0);
  if (!saved || (*saved)["t"] != "saved") {
    std::fprintf(stderr, "put failed: %s\n", saved ? saved->dump().c_str() : "no reply");
    return 1;
  }
  std::string path = (*saved)["path"];

  // Get: from the request to "sent".
  cpu0 = cpu_seconds(agent.child->pid());
  ticks0 = cpu_ticks();
  t0 = Clock::now();
  viewer.send_text("transfer", Json{{"t", "get"}, {"id", "g"}, {"path", path}}.dump());
  auto sending = reply(viewer);
  std::uint64_t received = 0;
  auto sent = reply(viewer, &received);
  double get_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double get_cpu = cpu_seconds(agent.child->pid()) - cpu0;
  const double get_steal = steal_percent(ticks0);
  if (!sending || !sent || (*sent)["t"] != "sent" || received != size) {
    std::fprintf(stderr, "get failed: %s, %llu of %llu bytes\n", sent ? sent->dump().c_str() : "no reply",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(size));
    return 1;
  }

  // A put and a get at once: from the get's request to the later of "sent" and "saved".
  viewer.send_text("transfer", Json{{"t", "put"}, {"id", "p2"}, {"name", "beside.bin"}, {"size", size}}.dump());
  auto ready2 = reply(viewer);
  if (!ready2 || (*ready2)["t"] != "ready") {
    std::fprintf(stderr, "second put refused: %s\n", ready2 ? ready2->dump().c_str() : "no reply");
    return 1;
  }
  ticks0 = cpu_ticks();
  t0 = Clock::now();
  viewer.send_text("transfer", Json{{"t", "get"}, {"id", "g2"}, {"path", path}}.dump());
  std::thread putting([&] {
    send_paced(viewer, content);
    viewer.send_text("transfer", R"({"t":"done","id":"p2"})");
  });
  std::uint64_t beside_received = 0;
  bool beside_sent = false, beside_saved = false;
  std::string beside_path;
  while (!beside_sent || !beside_saved) {
    auto r = reply(viewer, &beside_received);
    if (!r) break;
    if ((*r)["t"] == "sent") beside_sent = true;
    if ((*r)["t"] == "saved") {
      beside_saved = true;
      beside_path = (*r)["path"];
    }
    if ((*r)["t"] == "err") break;
  }
  putting.join();
  double beside_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double beside_steal = steal_percent(ticks0);
  bool beside_same = false;
  if (beside_saved) {
    std::ifstream in(beside_path, std::ios::binary);
    std::vector<std::uint8_t> back{std::istreambuf_iterator<char>(in), {}};
    beside_same = back == content;
  }
  if (!beside_sent || !beside_saved || beside_received != size || !beside_same) {
    std::fprintf(stderr, "put beside get failed: sent %d, saved %d, %llu bytes back, same %d\n%s\n", beside_sent,
                 beside_saved, static_cast<unsigned long long>(beside_received), beside_same,
                 agent.child->out().c_str());
    return 1;
  }
  // A list's wait for its answer, alone and during a get.
  ticks0 = cpu_ticks();
  const std::string folder = fs::path(path).parent_path().string();
  Waits alone = summary(list_waits(viewer, folder, 200, ""));
  Waits during = summary(list_waits(viewer, folder, 200, path));
  if (alone.count == 0 || during.count == 0) {
    std::fprintf(stderr, "lists were not answered:\n%s\n", agent.child->out().c_str());
    return 1;
  }
  const double lists_steal = steal_percent(ticks0);
  tech.leave();

  const double mb = static_cast<double>(size) / 1e6;
  const double ceiling = (131'072.0 + 16'384.0) / 0.020 / 1e6;
  std::printf("file transfer of %llu MiB through the agent on loopback (webrtcbin viewer)\n",
              static_cast<unsigned long long>(mib));
  std::printf("  put (viewer -> agent): %8.2f MB/s  (%.2f s), agent CPU %.2f ms/MiB, steal %.1f %%\n", mb / put_s,
              put_s, put_cpu * 1000.0 / static_cast<double>(mib), put_steal);
  std::printf("  get (agent -> viewer): %8.2f MB/s  (%.2f s), agent CPU %.2f ms/MiB, steal %.1f %%\n", mb / get_s,
              get_s, get_cpu * 1000.0 / static_cast<double>(mib), get_steal);
  std::printf("  put and get at once:   %8.2f MB/s each way  (%.2f s), both files whole, steal %.1f %%\n",
              mb / beside_s, beside_s, beside_steal);
  std::printf("  a list's wait for its answer, %zu lists each, 100 ms apart: with no get median %.2f ms, p99 %.2f, "
              "max %.2f;\n"
              "    during a %llu MiB get median %.2f ms, p99 %.2f, max %.2f\n",
              alone.count, alone.median_ms, alone.p99_ms, alone.max_ms, static_cast<unsigned long long>(mib),
              during.median_ms, during.p99_ms, during.max_ms);
  std::printf("    steal during the lists %.1f %%\n", lists_steal);
  std::printf("  pacing ceiling of a get on a link that drains within one 20 ms wait: %.2f MB/s\n", ceiling);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0) mib = 256;
  return run(mib);
}
