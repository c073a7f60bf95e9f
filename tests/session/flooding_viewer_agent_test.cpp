// Viewers that send as fast as they can, against the real agent binary (Node signaling server,
// webrtcbin viewer in this process; on a private Xvfb screen where video, input and the chat window
// are looked at). Whatever a viewer makes the agent hold stays small, whether or not its session ends
// at the channel's bound; what the viewer asked last still takes effect at once; and the device is free
// for the next viewer right after.
//
// Each flood lasts 10 s in the suite; VCA_FLOOD_SECONDS=60 runs them for a minute by hand. The agent
// under test can be another build: VCA_TEST_AGENT_BINARY=/path/to/velkarion-connect-agent.

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "support/eventually.h"
#include "support/x_animator.h"
#include "support/xvfb.h"
#include "technician.h"
// Xlib last: its macros (None, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::GstViewer;
using test_support::rss_kib;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;
constexpr const char* kBoundWarning = "the viewer sends more than it reads; ending the session";
// What the agent may grow by over a flood it did not end at the bound.
constexpr long kGrowthLimitBytes = 50'000'000;
// A browser's sender is paced by its own queue: the test keeps its channel's queue under this.
constexpr std::uint64_t kViewerQueue = 256u << 10;
// How long what was asked after a flood may take before the test gives up on it: far beyond the
// moments a working agent takes, far below the minutes a backlog takes to be worked through. The
// figures themselves are printed.
constexpr auto kAfterFloodPatience = 120s;

std::chrono::seconds flood_time() {
  const char* s = std::getenv("VCA_FLOOD_SECONDS");
  return std::chrono::seconds(s && std::atoi(s) > 0 ? std::atoi(s) : 10);
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Counts the agent's lines that hold `needle`, reading each line once however often it is asked: a
// flood makes hundreds of thousands, and copying them all while the agent writes more would hold up
// its output (and the agent with it).
class LineCount {
 public:
  LineCount(ChildProcess& out, std::string needle, size_t from = 0) : out_(out), needle_(std::move(needle)), next_(from) {}
  size_t operator()() {
    size_t seen = 0;
    out_.wait_line(
        [&](const std::string& l) {
          ++seen;
          count_ += contains(l, needle_);
          return false;
        },
        0ms, next_);
    next_ += seen;
    return count_;
  }

 private:
  ChildProcess& out_;
  const std::string needle_;
  size_t next_ = 0;
  size_t count_ = 0;
};

// The bytes of the agent's output from the line `from` on, each line read once.
class OutputBytes {
 public:
  explicit OutputBytes(ChildProcess& out) : out_(out) {
    (void)(*this)();
    bytes_ = 0;
  }
  size_t operator()() {
    size_t seen = 0;
    out_.wait_line(
        [&](const std::string& l) {
          ++seen;
          bytes_ += l.size() + 1;
          return false;
        },
        0ms, next_);
    next_ += seen;
    return bytes_;
  }

 private:
  ChildProcess& out_;
  size_t next_ = 0;
  size_t bytes_ = 0;
};

// The resident memory of a process and of every process below it, in KiB (the chat window's web
// view runs in processes of its own).
long tree_rss_kib(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      // A process may end while it is read: stdio, which reports that as a short read.
      FILE* stat = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
      if (!stat) continue;
      char buffer[1024];
      const size_t got = std::fread(buffer, 1, sizeof buffer - 1, stat);
      std::fclose(stat);
      const std::string text(buffer, got);
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(pid);
    }
    closedir(proc);
  }
  long total = 0;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    total += std::max(0L, rss_kib(pid));
    for (int child : children[pid]) todo.push_back(child);
  }
  return total;
}

// The agent's resident memory at the start of a flood and the most it reached while sampled.
struct MemoryWatch {
  int pid = 0;
  long start = 0, peak = 0;
  long tree_start = 0, tree_peak = 0;
  Clock::time_point last{};

  explicit MemoryWatch(int p) : pid(p), start(rss_kib(p)), peak(start), tree_start(tree_rss_kib(p)), tree_peak(tree_start) {}
  // At most four times a second, so that sampling costs the flood nothing.
  void sample() {
    const auto now = Clock::now();
    if (now - last < 250ms) return;
    last = now;
    peak = std::max(peak, rss_kib(pid));
    tree_peak = std::max(tree_peak, tree_rss_kib(pid));
  }
  long grown_kib() const { return peak - start; }
  long tree_grown_kib() const { return tree_peak - tree_start; }
};

// Counts the times a file of a folder was put in place by a rename (how the agent saves its
// credentials), on a thread of its own until it goes away.
class RenameCounter {
 public:
  RenameCounter(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) >= 0) thread_ = std::thread([this] { run(); });
  }
  ~RenameCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool watching() const { return thread_.joinable(); }
  size_t count() const { return count_; }
  bool overflowed() const { return overflowed_; }

 private:
  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if (e->len > 0 && name_ == e->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> count_{0};
  std::atomic<bool> overflowed_{false};
  std::thread thread_;
};

// The agent, its server and (for the tests that look at the screen) a private X server.
class FloodingViewer : public ::testing::Test {
 protected:
  void start(bool with_display) {
    std::optional<std::string> display;
    if (with_display) {
      std::string error;
      xvfb = test_support::Xvfb::start(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", &error);
      ASSERT_TRUE(xvfb) << error;
      display = xvfb->display();
      add_right_monitor();
      // The screen keeps changing in a band along its bottom edge, below the chat window, across both
      // displays: video is encoded only for a changed screen.
      animator = std::make_unique<test_support::XAnimator>(
          xvfb->display(), test_support::MovingBlock{0, kScreenHeight - 40, kScreenWidth, 40, 10, 20ms});
      ASSERT_TRUE(animator->connected());
    }
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    // Info level: a line per request handled, none per message.
    agent = std::make_unique<Agent>(server->port, display,
                                    std::map<std::string, std::optional<std::string>>{
                                        {"VELKARION_LOG", "velkarion_connect_agent=info"}});
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
    ended_lines = std::make_unique<LineCount>(*agent->child, "session ended");
    warning_lines = std::make_unique<LineCount>(*agent->child, kBoundWarning);
  }

  // A second display: a RandR monitor over the screen's right half, beside the whole screen's own.
  void add_right_monitor() {
    Display* dpy = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(dpy, nullptr);
    XRRMonitorInfo monitor{};
    monitor.name = XInternAtom(dpy, "VCA-FLOOD-RIGHT", False);
    monitor.x = kScreenWidth / 2;
    monitor.width = kScreenWidth / 2;
    monitor.height = kScreenHeight;
    monitor.mwidth = 170;
    monitor.mheight = 210;
    XRRSetMonitor(dpy, DefaultRootWindow(dpy), &monitor);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  // A technician whose viewer has the six channels (and with a display, the display list).
  std::unique_ptr<Technician> join() {
    auto tech = std::make_unique<Technician>(server->port);
    EXPECT_TRUE(tech->connect(agent->device_id, agent->password)) << tech->socket.out() << agent->child->out();
    EXPECT_EQ(tech->viewer->wait_channels(6, 90).size(), 6u) << agent->child->out();
    if (xvfb) {
      for (;;) {
        auto m = tech->viewer->pop_message("control", 60s);
        EXPECT_TRUE(m) << "no display list; " << agent->child->out();
        if (!m || Json::parse(m->data)["t"] == "disp") break;
      }
    }
    return tech;
  }

  // A session ended that the test has not waited for yet.
  bool session_ended() { return (*ended_lines)() > sessions_waited_for; }
  bool warned() { return (*warning_lines)() > 0; }

  void leave(Technician& tech) {
    tech.leave();
    wait_ended();
  }
  void wait_ended() {
    auto ended = agent->child->wait_line([](const std::string& l) { return contains(l, "session ended"); }, kAfterFloodPatience, from);
    ASSERT_TRUE(ended) << agent->child->out();
    from = ended->first + 1;
    ++sessions_waited_for;
  }

  // After a flood: a session ended at the bound has its warning, naming `label`; the session ends
  // (or the viewer leaves it) and the next viewer gets in.
  void end_and_let_the_next_viewer_in(Technician& tech, bool at_bound, const std::string& label) {
    if (at_bound) {
      auto warning = agent->child->wait_line([](const std::string& l) { return contains(l, kBoundWarning); }, 1s, from);
      ASSERT_TRUE(warning);
      EXPECT_TRUE(contains(warning->second, "label=" + label)) << warning->second;
      std::printf("%s\n", warning->second.c_str());
    }
    if (session_ended())
      wait_ended();
    else
      leave(tech);
    auto next = join();
    leave(*next);
  }

  // Sends `next(i)` on `label` for `length`, as fast as the viewer's own queue takes them, until the
  // session ends; the count sent.
  size_t flood(GstViewer& viewer, const std::string& label, bool binary, std::chrono::seconds length,
               const std::function<std::string(size_t)>& next, MemoryWatch& memory) {
    const auto until = Clock::now() + length;
    size_t sent = 0;
    Clock::time_point looked{};
    while (Clock::now() < until) {
      memory.sample();
      if (Clock::now() - looked > 250ms) {
        looked = Clock::now();
        if (session_ended()) break;
      }
      if (viewer.buffered_amount(label) > kViewerQueue) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const std::string message = next(sent);
      const bool ok = binary ? viewer.send_binary(label, std::vector<std::uint8_t>(message.begin(), message.end()))
                             : viewer.send_text(label, message);
      if (!ok) break;
      ++sent;
    }
    return sent;
  }

  // Keeps sampling the agent's memory for a moment after a flood, as what it took is worked through.
  static void settle(MemoryWatch& memory, std::chrono::seconds length = 3s) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
      memory.sample();
      std::this_thread::sleep_for(50ms);
    }
  }

  // The growth check of a flood, whether or not the session ended at the bound: everything the agent
  // held until then counts against the bound, so an agent that reaches it has grown little too (one
  // that held past it for long would grow without limit before it ends). Under AddressSanitizer
  // (which holds freed blocks back) the figure is only reported.
  void expect_bounded(const MemoryWatch& memory, bool ended_at_bound, const std::string& what) {
    std::printf("%s: the agent grew by %ld KiB (with its child processes %ld KiB)%s\n", what.c_str(),
                memory.grown_kib(), memory.tree_grown_kib(), ended_at_bound ? "; the session ended at the bound" : "");
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(memory.grown_kib() * 1024, kGrowthLimitBytes) << what << "; " << session_end_lines(*agent->child);
#endif
  }

  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<test_support::XAnimator> animator;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<LineCount> ended_lines, warning_lines;
  size_t sessions_waited_for = 0;
  size_t from = 0;
};

// ---------------------------------------------------------------------------------------------------
// A viewer that stops reading and goes on asking.

struct UnreadRequests {
  const char* name;
  const char* label;
  bool binary;
  std::function<std::string(size_t)> request;
  const char* handled;  // the agent's log line for each request it handled
};

std::ostream& operator<<(std::ostream& os, const UnreadRequests& c) { return os << c.name; }

class FloodOfUnreadRequests : public FloodingViewer, public ::testing::WithParamInterface<UnreadRequests> {};

TEST_P(FloodOfUnreadRequests, HoldsLittleWhetherOrNotItsSessionEndsAtTheBoundAndTheNextViewerGetsIn) {
  const UnreadRequests& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(false));
  // Where the agent keeps its credentials (saved by its registration before it showed its ID).
  fs::path credentials;
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(agent->home.path(), ec))
      if (e.path().filename() == "credentials.json") credentials = e.path();
    return !credentials.empty();
  }, 30s));
  RenameCounter saves(credentials.parent_path(), "credentials.json");
  ASSERT_TRUE(saves.watching());

  auto tech = join();
  auto& viewer = *tech->viewer;
  ASSERT_TRUE(viewer.stop_reading());
  MemoryWatch memory(agent->child->pid());
  LineCount handled(*agent->child, c.handled);
  const size_t handled_before = handled();
  const auto began = Clock::now();
  const size_t sent = flood(viewer, c.label, c.binary, flood_time(), c.request, memory);
  const auto flooded = Clock::now();
  settle(memory);
  const bool at_bound = warned();
  std::printf("%s: %zu requests sent in %lld ms to a viewer that did not read, %zu handled, %zu saves of the "
              "credentials file%s\n",
              c.name, sent, ms_between(began, flooded), handled() - handled_before,
              saves.count(), saves.overflowed() ? " (more: the watch overflowed)" : "");
  expect_bounded(memory, at_bound, std::string(c.name) + " for " + std::to_string(flood_time().count()) + " s");
  end_and_let_the_next_viewer_in(*tech, at_bound, c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FloodOfUnreadRequests,
    ::testing::Values(
        UnreadRequests{"binary-flagged diagnostics", "diagnostics", true,
                       [](size_t i) { return Json{{"t", "dx"}, {"id", "d" + std::to_string(i)}, {"cmd", "inventory"}}.dump(); },
                       "diagnostics requested by viewer"},
        UnreadRequests{"binary-flagged remediate", "remediate", true,
                       [](size_t i) {
                         return Json{{"t", "request"}, {"id", "r" + std::to_string(i)}, {"kind", "flush_dns"}}.dump();
                       },
                       "repair"},
        UnreadRequests{"unattended access off", "control", false,
                       [](size_t) { return Json{{"t", "ua"}, {"enable", false}}.dump(); },
                       "technician changed unattended access"}),
    [](const ::testing::TestParamInfo<UnreadRequests>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------------
// A reading viewer that changes what the agent shows as fast as it can.

class FloodOfChoices;

struct ChoiceFlood {
  const char* id;  // the case's name in the test's
  const char* name;
  // Sends the flood for `length` on `viewer`; what it sent, as a text for the figures.
  std::function<std::string(FloodOfChoices&, GstViewer&, std::chrono::seconds, MemoryWatch&)> run;
};

std::ostream& operator<<(std::ostream& os, const ChoiceFlood& c) { return os << c.name; }

class FloodOfChoices : public FloodingViewer, public ::testing::WithParamInterface<ChoiceFlood> {
 public:
  size_t flood_on(GstViewer& viewer, const std::string& label, std::chrono::seconds length,
                  const std::function<std::string(size_t)>& next, MemoryWatch& memory) {
    return flood(viewer, label, false, length, next, memory);
  }
  size_t tier_changes() {
    if (!tier_lines) tier_lines = std::make_unique<LineCount>(*agent->child, "resolution tier changed");
    return (*tier_lines)();
  }
  std::unique_ptr<LineCount> tier_lines;
};

// Where the pointer is on the screen, on a connection of the test's own.
std::pair<int, int> pointer_at(Display* dpy) {
  Window root, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

TEST_P(FloodOfChoices, AMoveAndVideoFollowAtOnceAndTheNextViewerIsAnswered) {
  const ChoiceFlood& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(true));
  Display* dpy = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(dpy, nullptr);
  struct CloseDisplay {
    Display* d;
    ~CloseDisplay() { XCloseDisplay(d); }
  } close_display{dpy};

  auto tech = join();
  auto& viewer = *tech->viewer;
  ASSERT_GE(viewer.wait_video(1, 90).size(), 1u) << "no video before the flood; " << agent->child->out();
  MemoryWatch memory(agent->child->pid());
  OutputBytes written(*agent->child);
  const auto began = Clock::now();
  std::string sent = c.run(*this, viewer, flood_time(), memory);
  sent += " in " + std::to_string(ms_between(began, Clock::now())) + " ms, " + std::to_string(written()) +
          " bytes of log written";
  if (session_ended()) sent += ", and the session ended";
  const auto flooded = Clock::now();

  // A move to a quarter of the width and half the height, on whichever display the flood left shown.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 5, 5);
  XSync(dpy, False);
  // What the viewer's own channel still held of the flood goes first, as a browser's would.
  const std::uint64_t queued = viewer.buffered_amount("control");
  const auto move_sent = Clock::now();
  ASSERT_TRUE(viewer.send_text("control", Json{{"t", "m"}, {"x", 0.25}, {"y", 0.5}}.dump()));
  const std::vector<std::pair<int, int>> targets{{kScreenWidth / 4, kScreenHeight / 2},
                                                 {kScreenWidth / 2 + kScreenWidth / 8, kScreenHeight / 2}};
  const auto landed = [&] {
    const auto [x, y] = pointer_at(dpy);
    return std::any_of(targets.begin(), targets.end(),
                       [&](const auto& t) { return std::abs(x - t.first) <= 2 && std::abs(y - t.second) <= 2; });
  };
  // Video flows again: ten frames begun after the flood's end.
  const auto frames_after = [&] {
    std::vector<Clock::time_point> after;
    for (const auto& f : viewer.frames())
      if (f.first > flooded) after.push_back(f.first);
    return after;
  };
  std::optional<Clock::time_point> drained, moved;
  const bool done = test_support::eventually(
      [&] {
        if (!drained && viewer.buffered_amount("control") == 0) drained = Clock::now();
        if (!moved && landed()) moved = Clock::now();
        return drained && moved && frames_after().size() >= 10;
      },
      kAfterFloodPatience, 2ms);
  const auto after = frames_after();
  size_t during_last_second = 0;
  for (const auto& f : viewer.frames()) during_last_second += f.first <= flooded && f.first > flooded - 1s;
  std::printf("%s for %lld s (%s): the move landed %lld ms after it was sent (the viewer's own queue, %llu bytes, "
              "emptied after %lld ms); frames in the flood's last second: %zu; the 10th frame after the flood "
              "came %lld ms after it\n",
              c.name, static_cast<long long>(flood_time().count()), sent.c_str(),
              moved ? ms_between(move_sent, *moved) : -1LL, static_cast<unsigned long long>(queued),
              drained ? ms_between(move_sent, *drained) : -1LL, during_last_second,
              after.size() >= 10 ? ms_between(flooded, after[9]) : -1LL);
  EXPECT_TRUE(done);
  EXPECT_TRUE(moved) << "the move never landed; the pointer is at " << pointer_at(dpy).first << ","
                     << pointer_at(dpy).second;
  EXPECT_GE(after.size(), 10u) << "no video after the flood";
  settle(memory);
  expect_bounded(memory, false, c.name);
  ASSERT_FALSE(session_ended()) << "a reading viewer lost its session; " << session_end_lines(*agent->child);

  // The same again, and the viewer leaves right after it.
  MemoryWatch again(agent->child->pid());
  const std::string second = c.run(*this, viewer, flood_time(), again);
  auto next = std::make_unique<Technician>(server->port);
  const auto left = Clock::now();
  tech->leave();
  ASSERT_NO_FATAL_FAILURE(wait_ended());
  const auto ended = Clock::now();
  ASSERT_TRUE(next->connect(agent->device_id, agent->password)) << next->socket.out() << agent->child->out();
  const auto answered = Clock::now();
  std::printf("%s again (%s), the viewer leaving right after it: its session ended after %lld ms, the next viewer "
              "had its offer %lld ms after it left\n",
              c.name, second.c_str(), ms_between(left, ended), ms_between(left, answered));
  EXPECT_EQ(next->viewer->wait_channels(6, 90).size(), 6u);
  leave(*next);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FloodOfChoices,
    ::testing::Values(
        ChoiceFlood{"quality", "quality choices",
                    [](FloodOfChoices& f, GstViewer& viewer, std::chrono::seconds length, MemoryWatch& memory) {
                      const size_t n = f.flood_on(viewer, "control", length, [](size_t i) {
                        return Json{{"t", "q"}, {"mode", i % 2 ? "medium" : "low"}}.dump();
                      }, memory);
                      return std::to_string(n) + " sent";
                    }},
        ChoiceFlood{"display", "display switches",
                    [](FloodOfChoices& f, GstViewer& viewer, std::chrono::seconds length, MemoryWatch& memory) {
                      const size_t n = f.flood_on(viewer, "control", length, [](size_t i) {
                        return Json{{"t", "s"}, {"i", i % 2}}.dump();
                      }, memory);
                      return std::to_string(n) + " sent";
                    }},
        ChoiceFlood{"remb", "bandwidth reports swinging across the tiers",
                    [](FloodOfChoices& f, GstViewer& viewer, std::chrono::seconds length, MemoryWatch& memory) {
                      // One report at 100 Mbps lifts the estimate (which follows a rise slowly) past the
                      // full tier's threshold; four at 100 kbps (a fall is followed quickly) bring it
                      // below the medium tier's: two tier changes per RTCP packet.
                      auto& flood = f;
                      const size_t tiers_before = flood.tier_changes();
                      const std::uint64_t packets_before = viewer.remb_packets();
                      const auto began = Clock::now();
                      EXPECT_TRUE(viewer.send_remb({100'000'000, 100'000, 100'000, 100'000, 100'000}, 100us));
                      while (Clock::now() - began < length) {
                        memory.sample();
                        std::this_thread::sleep_for(50ms);
                      }
                      viewer.send_remb({}, 5s);
                      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
                      const double packets = static_cast<double>(viewer.remb_packets() - packets_before);
                      // Work left behind the reader: tier changes logged from 2 s after the flood on
                      // (a count of the flood's last second may be written up to a second late).
                      std::this_thread::sleep_for(2s);
                      const size_t tiers_at_end = flood.tier_changes();
                      std::this_thread::sleep_for(3s);
                      const size_t tiers_after = flood.tier_changes() - tiers_at_end;
                      char text[300];
                      std::snprintf(text, sizeof text,
                                    "%.0f RTCP packets with 5 REMB each, %.0f a second; %zu tier change lines, %zu of "
                                    "them from 2 to 5 s after the flood",
                                    packets, packets / seconds, tiers_at_end - tiers_before, tiers_after);
                      EXPECT_EQ(tiers_after, 0u) << "tier changes went on after the flood";
                      return std::string(text);
                    }}),
    [](const ::testing::TestParamInfo<ChoiceFlood>& info) { return std::string(info.param.id); });

// ---------------------------------------------------------------------------------------------------
// A reading viewer that asks for repairs under fresh ids as fast as it can: each is kept until it is
// answered, and each posts a line to the chat window on the screen.

struct FreshRepairs {
  const char* id;
  const char* name;
  std::function<std::string(size_t)> request;
  // Each request only once the agent answered the one before, as a technician's page would.
  bool answered_in_turn = false;
};

std::ostream& operator<<(std::ostream& os, const FreshRepairs& c) { return os << c.name; }

class FloodOfFreshRepairs : public FloodingViewer, public ::testing::WithParamInterface<FreshRepairs> {};

TEST_P(FloodOfFreshRepairs, HoldLittleAndWriteLittleWhetherOrNotTheSessionEndsAtTheBound) {
  const FreshRepairs& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(true));
  auto tech = join();
  auto& viewer = *tech->viewer;
  MemoryWatch memory(agent->child->pid());
  OutputBytes written(*agent->child);
  LineCount proposed(*agent->child, "repair proposed");
  const auto began = Clock::now();
  size_t sent = 0;
  if (c.answered_in_turn) {
    const auto until = Clock::now() + flood_time();
    while (Clock::now() < until && !session_ended()) {
      memory.sample();
      if (!viewer.send_text("remediate", c.request(sent))) break;
      ++sent;
      if (!viewer.pop_message("remediate", 10s)) break;
    }
  } else {
    sent = flood(viewer, "remediate", false, flood_time(), c.request, memory);
  }
  const auto flooded = Clock::now();
  settle(memory, 5s);
  const bool at_bound = warned();
  const size_t log_bytes = written();
  std::printf("%s: %zu sent in %lld ms, %zu proposals logged (lines), %zu bytes of log written\n", c.name, sent,
              ms_between(began, flooded), proposed(), log_bytes);
  expect_bounded(memory, at_bound, std::string(c.name) + " for " + std::to_string(flood_time().count()) + " s");
  EXPECT_LT(log_bytes, 50'000'000u);
  std::string label = "remediate";
  if (at_bound) {
    auto warning = agent->child->wait_line([](const std::string& l) { return contains(l, kBoundWarning); }, 1s, from);
    ASSERT_TRUE(warning);
    // The proposals' lines in the chat window count against the chat channel's bound.
    if (contains(warning->second, "label=chat")) label = "chat";
  }
  end_and_let_the_next_viewer_in(*tech, at_bound, label);
}

INSTANTIATE_TEST_SUITE_P(
    Repairs, FloodOfFreshRepairs,
    ::testing::Values(
        FreshRepairs{"large", "65 KB service restarts under fresh ids",
                     [](size_t i) {
                       return Json{{"t", "request"}, {"id", "r" + std::to_string(i)}, {"kind", "restart_service"},
                                   {"name", "Spooler"}, {"display_name", std::string(65'000, 'x')}}
                           .dump();
                     }},
        FreshRepairs{"ordinary", "DNS flushes under fresh ids",
                     [](size_t i) {
                       return Json{{"t", "request"}, {"id", "r" + std::to_string(i)}, {"kind", "flush_dns"}}.dump();
                     }},
        FreshRepairs{"answered", "DNS flushes under fresh ids, each once the last was proposed",
                     [](size_t i) {
                       return Json{{"t", "request"}, {"id", "r" + std::to_string(i)}, {"kind", "flush_dns"}}.dump();
                     },
                     true}),
    [](const ::testing::TestParamInfo<FreshRepairs>& info) { return std::string(info.param.id); });

// ---------------------------------------------------------------------------------------------------
// A reading viewer that sends long chat lines as fast as it can, to the chat window on the screen.

TEST_F(FloodingViewer, LongChatLinesHoldLittleWhetherOrNotTheSessionEndsAtTheBound) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  auto tech = join();
  auto& viewer = *tech->viewer;
  // The window (its web view) is up once it is on the screen.
  const std::string search = "DISPLAY=" + xvfb->display() + " xdotool search --name 'Support Chat$' 2>/dev/null";
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::shell_output(search).empty(); }, 120s, 200ms))
      << "no chat window; " << agent->child->out();
  MemoryWatch memory(agent->child->pid());
  LineCount taken(*agent->child, "chat message received");
  const size_t taken_before = taken();
  const std::string line(8 * 1024 - 16, 'w');
  const auto began = Clock::now();
  const size_t sent = flood(viewer, "chat", false, flood_time(), [&](size_t i) { return std::to_string(i) + " " + line; }, memory);
  const auto flooded = Clock::now();
  settle(memory, 5s);
  const bool at_bound = warned();
  std::printf("8 KB chat lines: %zu sent in %lld ms, %zu taken by the agent\n", sent, ms_between(began, flooded),
              taken() - taken_before);
  expect_bounded(memory, at_bound, "8 KB chat lines for " + std::to_string(flood_time().count()) + " s");
  end_and_let_the_next_viewer_in(*tech, at_bound, "chat");
}

}  // namespace
