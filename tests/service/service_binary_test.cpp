// The real binary as the Linux service: started as systemd would start it, supervising its worker in
// the session of a private Xvfb, the worker talking to the local signaling server; and the service
// commands of this platform.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/signaling_server.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ProcessOptions;
using test_support::run_process;
namespace fs = std::filesystem;

namespace {

const std::string kAgent = VCA_AGENT_BINARY;
const std::string kTools = VCA_TOOLS_DIR;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = 60s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The pids whose parent is `parent`.
std::set<int> children_of(int parent) {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.insert(std::stoi(name));
  }
  return out;
}

bool holds_open(int pid, const std::string& file_name) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.filename() == file_name) return true;
  }
  return false;
}


struct LinuxService : ::testing::Test {
  test_support::TempDir home;
  std::string state_file = home.path() + "/signaling-state.json";
  fs::path logs = fs::path(home.path()) / "Velkarion AI Dunmarle" / "logs";
  fs::path service_log = logs / "service.log";
  std::unique_ptr<test_support::Xvfb> xvfb;
  std::optional<test_support::SignalingServer> server;
  std::string display_override;

  void SetUp() override {
    std::string error;
    xvfb = test_support::Xvfb::start("800x600x24", &error);
    ASSERT_TRUE(xvfb) << error;
    server.emplace(kTools, state_file);
  }

  // As systemd starts a unit: INVOCATION_ID set, the desktop's DISPLAY.
  std::unique_ptr<ChildProcess> start_service() {
    ProcessOptions o;
    o.env = {{"HOME", home.path()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_DATA_HOME", std::nullopt},
             {"ProgramData", home.path()},
             {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
             {"DISPLAY", display_override.empty() ? xvfb->display() : display_override},
             {"NO_COLOR", "1"},
             {"VELKARION_LOG", std::nullopt},
             {"VELKARION_DEVICE_NAME", "IT-PC"},
             {"VELKARION_SERVER", "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws"}};
    return std::make_unique<ChildProcess>(kAgent, std::vector<std::string>{"--service"}, o);
  }

  // The pid of the n-th "worker started" line (counted from 1), once it is there.
  std::optional<int> worker_pid(size_t n) {
    std::optional<int> pid;
    eventually([&] {
      std::string text = slurp(service_log);
      std::regex started("INFO velkarion_connect_agent::service: worker started session=1 desktop=Default pid=(\\d+)");
      size_t i = 0;
      for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it)
        if (++i == n) pid = std::stoi((*it)[1]);
      return pid.has_value();
    });
    return pid;
  }

  bool log_has(const std::string& needle, size_t times = 1) {
    return eventually([&] { return count_of(slurp(service_log), needle) >= times; });
  }
};

}  // namespace

TEST_F(LinuxService, KeepsOneWorkerRunningAndEndsItWhenStopped) {
  auto service = start_service();
  ASSERT_TRUE(log_has("service running; supervising session workers")) << slurp(service_log) << service->err();
  auto first = worker_pid(1);
  ASSERT_TRUE(first) << slurp(service_log);
  EXPECT_EQ(children_of(service->pid()), std::set<int>{*first});
  // The worker registers with the server.
  ASSERT_TRUE(eventually([&] { return server->log().find("device registered") != std::string::npos; }))
      << server->log() << slurp(logs / "worker.log");
  EXPECT_NE(slurp(state_file).find("\"name\": \"IT-PC\""), std::string::npos) << slurp(state_file);
  EXPECT_FALSE(holds_open(*first, "service.log"));
  // Online only once its credentials are stored, so the next worker can say hello with them.
  ASSERT_TRUE(eventually([&] { return slurp(logs / "worker.log").find(" online device=") != std::string::npos; }))
      << slurp(logs / "worker.log");

  // Killed from outside: replaced, and the new one says hello with the stored credentials.
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(log_has("WARN velkarion_connect_agent::service: worker exited unexpectedly; restarting"));
  auto second = worker_pid(2);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(eventually([&] { return server->log().find("device hello") != std::string::npos; })) << server->log();
  EXPECT_TRUE(eventually([&] { return children_of(service->pid()) == std::set<int>{*second}; }));

  service->send_signal(SIGTERM);
  auto status = service->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string text = slurp(service_log);
  EXPECT_NE(text.find("INFO velkarion_connect_agent::service: stopping the worker"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO velkarion_connect_agent::service: service stopped"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*second)));
}

TEST_F(LinuxService, StopsTheWorkerWhileTheDisplayIsGone) {
  // A display number of its own, not soon given to another test's server, which could otherwise take
  // the number over once this one is gone.
  std::string display = ":" + std::to_string(test_support::unused_display_number());
  auto own = std::make_unique<ChildProcess>("Xvfb", std::vector<std::string>{display, "-screen", "0", "640x480x24"});
  ASSERT_TRUE(eventually([&] {
    return run_process("/usr/bin/xdpyinfo", {"-display", display}, {.timeout = 10s}).exit_code == 0;
  }));
  xvfb.reset();
  display_override = display;
  auto service = start_service();
  auto first = worker_pid(1);
  ASSERT_TRUE(first) << slurp(service_log) << service->err();
  own->stop();
  ASSERT_TRUE(log_has("INFO velkarion_connect_agent::service: no attachable session; stopping the worker"))
      << slurp(service_log);
  EXPECT_TRUE(eventually([&] { return children_of(service->pid()).empty(); }));
  // A few passes later still no worker.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(children_of(service->pid()).empty());
  EXPECT_EQ(count_of(slurp(service_log), "worker started"), 1u);
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(30s), std::optional<int>(0));
}

TEST_F(LinuxService, AsRootALogFolderThatIsALinkOrNotRootsGetsNoLogsButTheServiceStillRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (bool link : {true, false}) {
    test_support::TempDir elsewhere;
    fs::remove_all(logs.parent_path());
    fs::create_directories(logs.parent_path());
    if (link) {
      fs::create_directory_symlink(elsewhere.path(), logs);
    } else {
      fs::create_directories(logs);
      ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
    }
    size_t registered = count_of(server->log(), "device registered") + count_of(server->log(), "device hello");
    auto service = start_service();
    // Still supervising: its worker reaches the server.
    EXPECT_TRUE(eventually([&] {
      return count_of(server->log(), "device registered") + count_of(server->log(), "device hello") > registered;
    })) << server->log();
    EXPECT_EQ(children_of(service->pid()).size(), 1u);
    service->send_signal(SIGTERM);
    EXPECT_EQ(service->wait(30s), std::optional<int>(0));
    for (const auto& root : {fs::path(elsewhere.path()), fs::path(home.path())})
      for (const auto& f : fs::recursive_directory_iterator(root))
        EXPECT_NE(f.path().extension(), ".log") << (link ? "link: " : "owner: ") << f.path();
  }
}

TEST(LinuxServiceCommands, NeedTheWindowsServiceManager) {
  struct Case {
    const char* flag;
    const char* doing;
  } cases[] = {{"--install-service", "installing the service"},
               {"--uninstall-service", "removing the service"},
               {"--service-status", "reading the service status"}};
  for (const auto& c : cases) {
    auto r = run_process(kAgent, {c.flag}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(r.exit_code, 1) << c.flag;
    EXPECT_EQ(r.out, "") << c.flag;
    EXPECT_EQ(r.err, std::string("Error: ") + c.doing +
                         "\n\nCaused by:\n    the service commands need the Windows service manager, which this "
                         "system does not have\n");
  }
}

TEST(LinuxServiceCommands, DetectDesktopReportsTheXSessionOrItsAbsence) {
  const std::string tail =
      "\n"
      "  Try this again while a UAC prompt is open: the input desktop\n"
      "  changes to Winlogon, and that is the switch the supervisor\n"
      "  follows so the prompt stays visible to the viewer.\n"
      "\n";
  std::string error;
  auto xvfb = test_support::Xvfb::start("640x480x24", &error);
  ASSERT_TRUE(xvfb) << error;
  auto with = run_process(kAgent, {"--detect-desktop"}, {.env = {{"DISPLAY", xvfb->display()}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(with.exit_code, 0);
  EXPECT_EQ(with.out,
            "\n  active console session : 1\n  attachable             : yes\n  input desktop          : Default\n"
            "  secure desktop active  : no\n  worker would run on    : winsta0\\Default\n" +
                tail);
  auto without = run_process(kAgent, {"--detect-desktop"}, {.env = {{"DISPLAY", std::nullopt}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(without.exit_code, 0);
  EXPECT_EQ(without.out,
            "\n  active console session : 4294967295\n  attachable             : no\n"
            "  input desktop          : could not be read\n  worker would run on    : nothing — no attachable session\n" +
                tail);
}
