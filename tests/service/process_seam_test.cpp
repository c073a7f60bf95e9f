// The supervisor over the real Linux process seam: a scripted session paired with real child
// processes (a small stub as the worker), and the X display seam against a private Xvfb.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/fakes.h"
#include "service/platform.h"
#include "service/supervisor.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
using service_test::FakeSessions;

namespace {

const std::string kStub = VCA_WORKER_STUB;

// "gone": no process, not even a zombie, has this pid.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = 20s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::vector<std::string> read_lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct ProcessSeam : ::testing::Test {
  test_support::LogCapture log{"trace"};
  test_support::TempDir dir;
  std::string stub_log = dir.path() + "/stub.log";
  FakeSessions sessions;

  void SetUp() override { setenv("VCA_STUB_LOG", stub_log.c_str(), 1); }
  void TearDown() override { unsetenv("VCA_STUB_LOG"); }

  pid_t last_started_pid() {
    auto started = log.with_message("worker started");
    return started.empty() ? -1 : std::stoi(started.back().field("pid"));
  }
};

}  // namespace

TEST_F(ProcessSeam, AMoveEndsTheOldChildAndStartsANewOneWithAPlainStart) {
  std::vector<pid_t> pids;
  {
    auto launcher = service::make_process_launcher(kStub);
    service::Supervisor supervisor(sessions, *launcher);
    sessions.desktop = "A";
    // A descriptor the service holds open without close-on-exec (a log file, say) must not reach it.
    int held = ::open(stub_log.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(held, 3);
    supervisor.pass();
    ::close(held);
    pid_t first = last_started_pid();
    ASSERT_GT(first, 0);
    // Started with the flag, standard input from the null device, nothing above 2 inherited.
    ASSERT_TRUE(eventually([&] { return read_lines(stub_log).size() == 1; }));
    EXPECT_EQ(read_lines(stub_log)[0], std::to_string(first) + " --session-worker fds=0,1,2 stdin=/dev/null");

    sessions.desktop = "B";
    for (int i = 0; i < 4; ++i) supervisor.pass();
    pid_t second = last_started_pid();
    EXPECT_NE(second, first);
    EXPECT_EQ(log.with_message("input moved to another desktop; relaunching the worker there").size(), 1u);
    // Killed and reaped by the passes that follow: no zombie stays.
    EXPECT_TRUE(eventually([&] {
      supervisor.pass();
      return gone(first);
    }));
    EXPECT_EQ(::kill(second, 0), 0);
    EXPECT_TRUE(log.with_message("worker exited unexpectedly; restarting").empty());
    pids = {first, second};
  }
  // The launcher waits for what it started: nothing is left.
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

TEST_F(ProcessSeam, AnOutsideKillIsNoticedAndReplacedInTheSamePass) {
  auto launcher = service::make_process_launcher(kStub);
  service::Supervisor supervisor(sessions, *launcher);
  supervisor.pass();
  pid_t first = last_started_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    supervisor.pass();
    return !log.with_message("worker exited unexpectedly; restarting").empty();
  }));
  // The pass that saw the exit started the replacement.
  auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].message, "worker exited unexpectedly; restarting");
  EXPECT_EQ(events.back().message, "worker started");
  EXPECT_NE(last_started_pid(), first);
  EXPECT_TRUE(supervisor.has_worker());
  EXPECT_TRUE(eventually([&] {
    supervisor.pass();
    return gone(first);
  }));
}

TEST_F(ProcessSeam, AMissingExecutableWarnsOnceAndKeepsTrying) {
  auto launcher = service::make_process_launcher(dir.path() + "/no-such-agent");
  service::Supervisor supervisor(sessions, *launcher);
  for (int i = 0; i < 3; ++i) supervisor.pass();
  auto warned = log.with_message("could not start the worker; will retry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("err"),
            "CreateProcessAsUser: could not start the worker in the target session: No such file or directory (os "
            "error 2)");
  EXPECT_FALSE(supervisor.has_worker());
}

TEST_F(ProcessSeam, StopLeavesNoChild) {
  std::atomic<bool> stop{false};
  int passes = 0;
  pid_t pid = -1;
  {
    auto launcher = service::make_process_launcher(kStub);
    auto sleep = [&] {
      if (++passes == 2) {
        pid = last_started_pid();
        stop = true;
      }
    };
    service::supervise(sessions, *launcher, stop, sleep);
    EXPECT_EQ(log.with_message("stopping the worker").size(), 1u);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

TEST(XDisplaySession, OneSessionOnDefaultWhileTheDisplayAnswers) {
  // A number of its own, not soon given to another test's server, which could answer in its place
  // once this one is gone.
  const int number = test_support::unused_display_number();
  std::string error;
  auto xvfb = test_support::Xvfb::start_on(number, "640x480x24", &error);
  ASSERT_TRUE(xvfb) << error;
  auto sessions = service::make_session_source();
  {
    test_support::ScopedDisplay display(xvfb->display());
    // A server just started on a busy machine may miss the one-second answer of a single look; the
    // supervisor looks again each round, and so does this test.
    test_support::eventually([&] { return sessions->active_console_session() == 1u; });
    EXPECT_EQ(sessions->active_console_session(), 1u);
    EXPECT_EQ(sessions->input_desktop_name(), std::optional<std::string>("Default"));
    std::string name = xvfb->display();
    xvfb.reset();
    EXPECT_EQ(sessions->active_console_session(), service::kNoConsoleSession);
    EXPECT_EQ(sessions->input_desktop_name(), std::nullopt);
  }
  for (const char* display : {"", "nonsense", ":999"}) {
    test_support::ScopedDisplay bad(display);
    EXPECT_EQ(sessions->active_console_session(), service::kNoConsoleSession) << display;
  }
}
