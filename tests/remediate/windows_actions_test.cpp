#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>

#include "remediate/windows_actions.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"

using namespace remediate;
using namespace remediate::actions;
using test_support::FakeTools;
namespace fs = std::filesystem;

extern char** environ;

namespace {

std::string plan_text(CatalogAction& action) {
  auto plan = action.describe();
  return plan ? compact(plan_json(*plan)) : "error: " + plan.error().to_string();
}

template <typename T>
std::string outcome(const common::Result<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  if constexpr (std::is_same_v<T, void>) {
    return "ok";
  } else {
    return *r;
  }
}

// The Windows tools answered by scripts in a folder of their own for one test.
struct FakeWindowsTools : FakeTools {
  FakeWindowsTools() { test_hooks::set_windows_tool_folder(fs::path(dir())); }
  ~FakeWindowsTools() { test_hooks::set_windows_tool_folder(std::nullopt); }
  // Each argument on a line of its own, so that one argument with blanks shows as one line.
  std::vector<std::string> argv_of(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(path(name + ".argv"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void add_recording(const std::string& name, const std::string& body) {
    add_script(name, "for a; do printf '%s\\n' \"$a\" >> \"$d/" + name + ".argv\"; done\n" + body);
  }
};

// A child of this test process, ended and reaped by the test.
class Child {
 public:
  explicit Child(const std::string& program, std::vector<std::string> args = {"30"}) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    args_ = std::move(args);
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Until the exec is done the pid still shows the test binary.
    const fs::path real = fs::canonical(program);
    for (int i = 0; i < 400 && image() != real; ++i) ::usleep(5000);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The child is a zombie: ended, not reaped.
  bool zombie() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  }

 private:
  fs::path image() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
  }
  pid_t pid_ = -1;
  std::vector<std::string> args_;
};

std::string unverifiable(uint32_t pid) {
  return fmt::format(
      "PID {} could not be resolved to a real running process — refusing to act on an unverifiable target", pid);
}

}  // namespace

// ---- Simple tool actions ---------------------------------------------------------------------

TEST(FlushDns, RunsIpconfigAndJudgesItsExitCode) {
  FlushDnsAction action;
  EXPECT_EQ(plan_text(action),
            R"({"title":"Flush the DNS cache","description":"Clears cached DNS lookups. Fixes 'this site used to work )"
            R"(and now doesn't' when the site's address changed but this machine kept using the old one.",)"
            R"("risk":"low","touches":[],"reboot_required":false,"rollback_available":false})");
  {
    FakeWindowsTools tools;
    tools.add_recording("ipconfig", "exit 1\n");
    EXPECT_EQ(outcome(action.apply()), "error: ipconfig /flushdns exited with 1");
    EXPECT_EQ(tools.argv_of("ipconfig"), std::vector<std::string>{"/flushdns"});
    tools.add_script("ipconfig", "exit 0\n");
    EXPECT_EQ(outcome(action.apply()), "ok");
  }
  EXPECT_EQ(outcome(action.verify()), "the flush command completed; DNS has no separate way to confirm an empty cache");
  // Without the tools (this system), apply names the tool as it is called.
  EXPECT_EQ(outcome(action.apply()),
            "error: running ipconfig: ipconfig is a Windows tool and is not available on this system");
}

TEST(SystemFileRepair, DismFailureIsLoggedAndSfcStillRuns) {
  SystemFileRepairAction action;
  EXPECT_EQ(plan_text(action),
            R"({"title":"Repair Windows system files","description":"Runs Windows' own component-store and )"
            R"(system-file repair (DISM, then SFC) — the same tools Microsoft support uses. Only replaces files Windows )"
            R"(itself finds corrupted or missing, with its own known-good versions. Can take several minutes.",)"
            R"("risk":"medium","touches":[],"reboot_required":false,"rollback_available":false})");
  FakeWindowsTools tools;
  test_support::LogCapture log;
  tools.add_recording("DISM", "exit 2\n");
  tools.add_recording("sfc", "exit 0\n");
  EXPECT_EQ(outcome(action.apply()), "ok");
  auto warned = log.with_message("DISM RestoreHealth did not succeed; continuing with SFC anyway");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "velkarion_connect_agent::remediate::actions");
  EXPECT_EQ(warned[0].field("code"), "2");
  EXPECT_EQ(tools.argv_of("DISM"), (std::vector<std::string>{"/Online", "/Cleanup-Image", "/RestoreHealth"}));
  EXPECT_EQ(tools.argv_of("sfc"), std::vector<std::string>{"/scannow"});

  tools.add_script("sfc", "exit 5\n");
  EXPECT_EQ(outcome(action.apply()), "error: sfc /scannow exited with 5");
  EXPECT_EQ(outcome(action.verify()), "error: sfc /verifyonly still reports problems (exit 5)");
  tools.add_script("sfc", "[ \"$1\" = /verifyonly ] || exit 9\n");
  EXPECT_EQ(outcome(action.verify()), "system file integrity check passed");

  // A DISM that cannot start ends the repair before sfc.
  fs::remove(tools.path("DISM"));
  fs::remove(tools.path("sfc.argv"));
  auto r = action.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "running DISM");
  EXPECT_TRUE(tools.argv_of("sfc").empty());
}

TEST(ResetAppCompatibility, DeletesTheOneValueAndJudgesRegsAnswer) {
  const std::string exe = "C:\\Program Files\\Old App\\app.exe";
  ResetAppCompatibilityAction action(exe);
  EXPECT_EQ(plan_text(action),
            R"({"title":"Reset compatibility settings for C:\\Program Files\\Old App\\app.exe","description":)"
            R"("Removes any 'run in compatibility mode' override Windows is applying to C:\\Program Files\\Old App\\)"
            R"(app.exe. Useful when the app was set to run as an older Windows version and that setting has become )"
            R"(the cause of the problem, not a fix for one.","risk":"low","touches":[{"kind":"registry_key","path":)"
            R"("HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers"}],)"
            R"("reboot_required":false,"rollback_available":false})");
  EXPECT_EQ(kCompatLayersKey.size(), 71u);

  FakeWindowsTools tools;
  struct Case {
    const char* script;
    std::string result;
  } deletes[] = {
      {"exit 0", "ok"},
      {"printf 'ERROR: The system was Unable to find the specified registry key or value.\\r\\n' >&2; exit 1", "ok"},
      {"printf '\\r\\nERROR: Access is denied.\\r\\n' >&2; exit 1", "error: reg delete failed: error: access is denied."},
  };
  for (const auto& c : deletes) {
    fs::remove(tools.path("reg.argv"));
    tools.add_recording("reg", c.script);
    EXPECT_EQ(outcome(action.apply()), c.result) << c.script;
    EXPECT_EQ(tools.argv_of("reg"),
              (std::vector<std::string>{"delete", std::string(kCompatLayersKey), "/v", exe, "/f"}));
  }
  tools.add_recording("reg", "exit 1");
  EXPECT_EQ(outcome(action.verify()), "no compatibility override remains for " + exe);
  tools.add_recording("reg", "exit 0");
  EXPECT_EQ(outcome(action.verify()), "error: a compatibility override is still present for " + exe);
  fs::remove(tools.path("reg"));
  EXPECT_EQ(action.verify().error().message(), "running reg");
}

TEST(ResetAppCompatibility, RefusesWhatIsNotAFullProgramPathBeforeRegRuns) {
  FakeWindowsTools tools;
  tools.add_recording("reg", "exit 0");
  for (const char* path : {"/va", "", "app.exe", "C:app.exe", "\\app.exe", "1:\\x"}) {
    ResetAppCompatibilityAction action(path);
    EXPECT_EQ(plan_text(action), fmt::format("error: {} is not a full program path", path));
    EXPECT_EQ(outcome(action.apply()), fmt::format("error: {} is not a full program path", path));
  }
  EXPECT_TRUE(tools.argv_of("reg").empty());
  for (const char* path : {"c:\\x.exe", "Z:\\a b\\x.exe", "\\\\server\\share\\x.exe"}) {
    ResetAppCompatibilityAction action(path);
    EXPECT_TRUE(action.describe()) << path;
  }
}

TEST(WindowsTools, APlantedToolInTheCurrentFolderNeverRuns) {
  FakeTools planted;
  planted.add_script("reg", "exit 0\n");
  planted.add_script("ipconfig", "exit 0\n");
  test_support::ScopedEnv env;
  env.set("PATH", ".:" + planted.dir());
  auto old = fs::current_path();
  fs::current_path(planted.dir());
  ResetAppCompatibilityAction reset("C:\\x.exe");
  auto r = reset.apply();
  FlushDnsAction flush;
  auto f = flush.apply();
  fs::current_path(old);
  EXPECT_EQ(outcome(r), "error: running reg: reg is a Windows tool and is not available on this system");
  EXPECT_EQ(outcome(f), "error: running ipconfig: ipconfig is a Windows tool and is not available on this system");
  EXPECT_TRUE(planted.calls("reg").empty());
  EXPECT_TRUE(planted.calls("ipconfig").empty());
}

// ---- Services --------------------------------------------------------------------------------

namespace {

// A service whose successive status queries read from a script of states; the last state repeats.
struct ServiceScript {
  std::deque<uint32_t> states;
  std::vector<std::string> calls;
  bool open_fails = false;
  bool connect_fails = false;
  int sleeps = 0;
};

class FakeService final : public ServiceHandle {
 public:
  explicit FakeService(std::shared_ptr<ServiceScript> s) : s_(std::move(s)) {}
  ~FakeService() override { s_->calls.push_back("close service"); }
  common::Result<uint32_t> query_state() override {
    uint32_t state = s_->states.front();
    if (s_->states.size() > 1) s_->states.pop_front();
    return state;
  }
  common::Result<void> stop() override {
    s_->calls.push_back("stop");
    return {};
  }
  common::Result<void> start() override {
    s_->calls.push_back("start");
    return {};
  }

 private:
  std::shared_ptr<ServiceScript> s_;
};

class FakeConnection final : public ServiceConnection {
 public:
  explicit FakeConnection(std::shared_ptr<ServiceScript> s) : s_(std::move(s)) {}
  ~FakeConnection() override { s_->calls.push_back("close manager"); }
  common::Result<std::unique_ptr<ServiceHandle>> open(const std::string& name, ServiceAccess access) override {
    s_->calls.push_back(fmt::format("open {} {}", name, access == ServiceAccess::Restart ? "restart" : "query"));
    if (s_->open_fails) return common::Error("The specified service does not exist as an installed service.");
    return std::unique_ptr<ServiceHandle>(std::make_unique<FakeService>(s_));
  }

 private:
  std::shared_ptr<ServiceScript> s_;
};

class FakeManager final : public ServiceManager {
 public:
  explicit FakeManager(std::shared_ptr<ServiceScript> s) : s_(std::move(s)) {}
  common::Result<std::unique_ptr<ServiceConnection>> connect() override {
    if (s_->connect_fails) return common::Error("Access is denied.");
    return std::unique_ptr<ServiceConnection>(std::make_unique<FakeConnection>(s_));
  }

 private:
  std::shared_ptr<ServiceScript> s_;
};

RestartServiceAction service_action(const std::shared_ptr<ServiceScript>& s) {
  return RestartServiceAction("Spooler", "Print Spooler", std::make_shared<FakeManager>(s),
                              [s](std::chrono::milliseconds d) {
                                EXPECT_EQ(d.count(), 250);
                                ++s->sleeps;
                              });
}

}  // namespace

TEST(RestartService, StopsOnlyWhatRunsAndWaitsForEachState) {
  enum : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
  struct Case {
    const char* what;
    std::deque<uint32_t> states;
    std::string result;
    std::vector<std::string> calls;
    int sleeps;
  } cases[] = {
      {"stopped", {Stopped, StartPending, Running}, "ok",
       {"open Spooler restart", "start", "close service", "close manager"}, 1},
      {"running", {Running, StopPending, StopPending, Stopped, StartPending, Running}, "ok",
       {"open Spooler restart", "stop", "start", "close service", "close manager"}, 3},
      {"stuck stopping", {Running, StopPending}, "error: timed out waiting for the service to reach Stopped",
       {"open Spooler restart", "stop", "close service", "close manager"}, 40},
      {"odd state", {9}, "error: service status: unknown service state 9",
       {"open Spooler restart", "close service", "close manager"}, 0},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<ServiceScript>();
    s->states = c.states;
    auto action = service_action(s);
    EXPECT_EQ(outcome(action.apply()), c.result) << c.what;
    EXPECT_EQ(s->calls, c.calls) << c.what;
    EXPECT_EQ(s->sleeps, c.sleeps) << c.what;
  }
}

TEST(RestartService, FailuresAndVerification) {
  auto s = std::make_shared<ServiceScript>();
  s->states = {2};
  auto action = service_action(s);
  EXPECT_EQ(plan_text(action),
            R"({"title":"Restart Print Spooler","description":"Stops and starts the Print Spooler service. Anything )"
            R"(using it briefly disconnects and reconnects on its own.","risk":"low","touches":[{"kind":"service",)"
            R"("name":"Spooler"}],"reboot_required":false,"rollback_available":false})");
  EXPECT_EQ(outcome(action.verify()), "error: the Print Spooler service is in state StartPending, not Running");
  EXPECT_EQ(s->calls, (std::vector<std::string>{"open Spooler query", "close service", "close manager"}));
  s->states = {4};
  EXPECT_EQ(outcome(action.verify()), "the Print Spooler service is running");

  s->open_fails = true;
  EXPECT_EQ(outcome(action.apply()),
            "error: the Spooler service was not found: The specified service does not exist as an installed service.");
  EXPECT_EQ(outcome(action.verify()), "error: The specified service does not exist as an installed service.");
  s->connect_fails = true;
  EXPECT_EQ(outcome(action.apply()), "error: opening the service manager: this needs to run elevated: Access is denied.");
  EXPECT_EQ(outcome(action.verify()), "error: Access is denied.");

  // This system has no service manager.
  RestartServiceAction here("Spooler", "Print Spooler");
  EXPECT_EQ(outcome(here.apply()),
            "error: opening the service manager: this needs to run elevated: no service manager on this system");
}

// ---- Temporary files -------------------------------------------------------------------------

TEST(TempFiles, SizeTextTable) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},      {1024, "1.0 KB"},
      {1280, "1.2 KB"},     {1572864, "1.5 MB"},   {1048575, "1024.0 KB"},
      {1u << 30, "1.0 GB"}, {2ull << 40, "2048.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(TempFiles, ListsTopLevelEntriesOnceAndVerifiesWhatRemains) {
  test_support::TempDir dir;
  fs::path tmp = fs::path(dir.path()) / "tmp";
  fs::create_directories(tmp / "sub" / "deep");
  std::ofstream(tmp / "a.log", std::ios::binary) << std::string(1000, 'x');
  std::ofstream(tmp / "sub" / "inner.bin", std::ios::binary) << std::string(5000, 'y');
  UnsafeFolders none;
  ClearTempFilesAction action(tmp, none);
  auto plan = action.describe();
  ASSERT_TRUE(plan) << plan.error().to_string();
  ASSERT_EQ(plan->touches.size(), 2u);
  std::vector<std::string> paths;
  for (const auto& t : plan->touches) paths.push_back(std::get<FileTouch>(t).path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(tmp / "a.log").string(), (tmp / "sub").string()}));
  // The folder adds its own reported size, not the 5000 bytes inside it.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "sub").c_str(), &st), 0);
  EXPECT_EQ(plan->title, "Clear temporary files");
  EXPECT_EQ(plan->risk, RiskLevel::Medium);
  EXPECT_EQ(plan->description.substr(0, 28),
            fmt::format("Moves 2 item(s) ({}) out", size_text(1000 + static_cast<uint64_t>(st.st_size))));
  EXPECT_EQ(outcome(action.apply()), "ok");
  EXPECT_EQ(outcome(action.verify()), "2 item(s) now remain in the temp folder");

  ClearTempFilesAction missing(tmp / "absent", none);
  EXPECT_EQ(plan_text(missing),
            R"({"title":"Clear temporary files","description":"Moves 0 item(s) (0 B) out of the temp folder. Nothing )"
            R"(is permanently deleted — everything is kept in a recovery folder in case an application still needed )"
            R"(one of these.","risk":"medium","touches":[],"reboot_required":false,"rollback_available":false})");
  EXPECT_EQ(outcome(missing.verify()), "0 item(s) now remain in the temp folder");
}

TEST(TempFiles, RefusesFoldersThatHoldMoreThanTemporaryFiles) {
  test_support::TempDir dir;
  fs::path home = fs::path(dir.path()) / "home" / "user";
  fs::path data = home / ".local" / "share" / "velkarion" / "velkarion-connect-agent" / "data";
  fs::create_directories(data);
  fs::create_directories(home / "AppData" / "Local" / "Temp");
  fs::create_symlink(home, fs::path(dir.path()) / "link-to-home");
  UnsafeFolders unsafe{{"/tmp", "/var/tmp"}, {home, data}};
  auto refusal = [](const fs::path& p) {
    return fmt::format("the temporary folder could not be determined safely ({})", p.string());
  };
  struct Case {
    fs::path folder;
    std::optional<std::string> refused;
  } cases[] = {
      {"", "the temporary folder could not be determined safely (none was reported)"},
      {"tmp", refusal("tmp")},
      {"/", refusal("/")},
      {"/tmp", refusal("/tmp")},
      {"/tmp/", refusal("/tmp/")},
      {"/var/tmp", refusal("/var/tmp")},
      {home, refusal(home)},
      {home.parent_path(), refusal(home.parent_path())},
      {home / ".local" / "share", refusal(home / ".local" / "share")},
      {fs::path(dir.path()) / "link-to-home", refusal(fs::path(dir.path()) / "link-to-home")},
      {home / "AppData" / "Local" / "Temp", std::nullopt},
      {"/tmp/user-1000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_folder_refusal(c.folder, unsafe), c.refused) << c.folder;

  // This system's own view: TMPDIR unset falls back to the shared folder, which is refused.
  test_support::ScopedEnv env;
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(system_temp_folder(), fs::path(P_tmpdir));
  EXPECT_EQ(plan_text(*std::make_unique<ClearTempFilesAction>(system_temp_folder())),
            "error: " + refusal(P_tmpdir));
  env.set("HOME", home.string());
  env.set("TMPDIR", home.string());
  EXPECT_EQ(plan_text(*std::make_unique<ClearTempFilesAction>(system_temp_folder())), "error: " + refusal(home));
  // A parent of the data folder, which lies outside the home folder here.
  fs::path config = fs::path(dir.path()) / "cfg";
  env.set("XDG_CONFIG_HOME", config.string());
  env.set("TMPDIR", (config / "velkarion").string());
  EXPECT_EQ(plan_text(*std::make_unique<ClearTempFilesAction>(system_temp_folder())),
            "error: " + refusal(config / "velkarion"));
  env.set("TMPDIR", (home / "AppData" / "Local" / "Temp").string());
  EXPECT_EQ(plan_text(*std::make_unique<ClearTempFilesAction>(system_temp_folder())).substr(0, 9), "{\"title\":");
}

// ---- Ending a process ------------------------------------------------------------------------

TEST(EndProcess, EndsARealChildAndVerifiesEvenWhileItIsAZombie) {
  Child child("/bin/sleep");
  EndCrashLoopingAction action("Crashy App", child.pid());
  EXPECT_EQ(plan_text(action),
            fmt::format(R"({{"title":"End Crashy App","description":"Crashy App (PID {0}) has been crashing )"
                        R"(repeatedly. Ending it stops the crash loop; Windows or the app itself will typically restart )"
                        R"(it cleanly on the next launch.","risk":"low","touches":[{{"kind":"process","name":"Crashy )"
                        R"(App","pid":{0}}}],"reboot_required":false,"rollback_available":false}})",
                        child.pid()));
  EXPECT_EQ(outcome(action.verify()), fmt::format("error: PID {} is still running", child.pid()));
  EXPECT_EQ(outcome(action.apply()), "ok");
  EXPECT_TRUE(child.zombie());
  EXPECT_EQ(outcome(action.verify()), fmt::format("Crashy App (PID {}) is no longer running", child.pid()));
  child.reap();
}

TEST(EndProcess, RefusesProtectedAndUnverifiableTargets) {
  test_support::TempDir dir;
  fs::path copy = fs::path(dir.path()) / "Explorer.EXE";
  fs::copy_file("/bin/sleep", copy);
  Child explorer(copy.string());
  EndCrashLoopingAction protected_one("notepad.exe", explorer.pid());
  const std::string protected_text = fmt::format(
      "{} (PID {}) is a protected system process and will never be ended by this action, regardless of what "
      "triggered the request",
      "Explorer.EXE", explorer.pid());
  EXPECT_EQ(plan_text(protected_one), "error: " + protected_text);
  EXPECT_EQ(outcome(protected_one.apply()), "error: " + protected_text);
  EXPECT_FALSE(explorer.zombie());

  pid_t dead = 0;
  {
    Child gone("/bin/true", {});
    dead = static_cast<pid_t>(gone.pid());
  }
  for (uint32_t pid : {0u, static_cast<uint32_t>(dead), 4294967295u, 2147483648u}) {
    EndCrashLoopingAction action("x", pid);
    EXPECT_EQ(plan_text(action), "error: " + unverifiable(pid)) << pid;
    EXPECT_EQ(outcome(action.apply()), "error: " + unverifiable(pid)) << pid;
  }
}

TEST(EndProcess, AProcessEndedAfterDescribeIsUnverifiableAtApply) {
  Child child("/bin/sleep");
  EndCrashLoopingAction action("sleep", child.pid());
  ASSERT_TRUE(action.describe());
  ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  const uint32_t pid = child.pid();
  child.reap();
  EXPECT_EQ(outcome(action.apply()), "error: " + unverifiable(pid));
}

TEST(EndProcess, ARestartedProcessUnderTheSamePidIsNotEnded) {
  struct Reused final : ProcessApi {
    uint64_t start = 100;
    int ends = 0;
    std::optional<ProcessIdentity> identify(uint32_t) override { return ProcessIdentity{"C:\\app\\app.exe", start}; }
    EndResult end(uint32_t, const ProcessIdentity&, std::chrono::milliseconds) override {
      ++ends;
      return {EndStatus::Ended, {}};
    }
    bool running(uint32_t) override { return true; }
  };
  auto api = std::make_shared<Reused>();
  EndCrashLoopingAction action("app.exe", 77, api);
  ASSERT_TRUE(action.describe());
  api->start = 200;
  EXPECT_EQ(outcome(action.apply()), "error: " + unverifiable(77));
  EXPECT_EQ(api->ends, 0);
  EXPECT_EQ(outcome(action.verify()), "error: PID 77 is still running");

  struct Failing final : ProcessApi {
    EndStatus status;
    explicit Failing(EndStatus s) : status(s) {}
    std::optional<ProcessIdentity> identify(uint32_t) override { return ProcessIdentity{"/opt/app", 1}; }
    EndResult end(uint32_t, const ProcessIdentity&, std::chrono::milliseconds) override {
      return {status, "Access is denied."};
    }
    bool running(uint32_t) override { return false; }
  };
  EndCrashLoopingAction denied("app", 5, std::make_shared<Failing>(EndStatus::OpenFailed));
  EXPECT_EQ(outcome(denied.apply()), "error: opening PID 5 — it may have already exited: Access is denied.");
  EndCrashLoopingAction refused("app", 5, std::make_shared<Failing>(EndStatus::TerminateFailed));
  EXPECT_EQ(outcome(refused.apply()), "error: TerminateProcess failed: Access is denied.");
  EndCrashLoopingAction changed("app", 5, std::make_shared<Failing>(EndStatus::Changed));
  EXPECT_EQ(outcome(changed.apply()), "error: " + unverifiable(5));
}
