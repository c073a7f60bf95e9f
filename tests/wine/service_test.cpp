// The service for real under wine's service manager: the console commands install this program as
// the service, services.exe starts it into the dispatcher, its supervisor starts the session worker
// with the console user's token, restarts it when it is killed, and the worker ends with the service.
// Session-change notices and session 0 do not exist under wine.
#include "wine/service_roles.h"

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/wide.h"
#include "main/logging_setup.h"
#include "service/commands.h"
#include "service/dispatcher.h"
#include "service/log_dir.h"
#include "wine/wine_support.h"

namespace wine_tests {

namespace {

// In the worker: the log folder it inherited from the service.
std::filesystem::path own_marker_path() {
  auto dir = service::log_dir();
  if (!dir) return {};
  return *dir / ("worker-" + std::to_string(GetCurrentProcessId()) + ".marker");
}

}  // namespace

int run_as_service() {
  app::init_file_logging("service");
  auto status = service::run_service_dispatcher();
  common::logging::uninstall();
  return status ? 0 : 1;
}

int run_as_session_worker() {
  auto marker = own_marker_path();
  if (marker.empty()) return 1;
  HANDLE h = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(h);
  // A worker runs until the supervisor ends it.
  Sleep(INFINITE);
  return 0;
}

namespace {

using namespace std::chrono_literals;

// What a command printed to standard output, and its outcome.
struct Printed {
  common::Status status;
  std::string out;
};

Printed run_printing(const std::function<common::Status()>& command) {
  ScratchFolder scratch;
  const auto file = scratch.path() / L"stdout.txt";
  std::fflush(stdout);
  const int saved = _dup(1);
  const int fd = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  _dup2(fd, 1);
  _close(fd);
  Printed printed{command(), {}};
  std::fflush(stdout);
  _dup2(saved, 1);
  _close(saved);
  printed.out = read_file(file);
  return printed;
}

std::filesystem::path logs_under(const wchar_t* variable) {
  wchar_t base[MAX_PATH] = {};
  if (GetEnvironmentVariableW(variable, base, MAX_PATH) == 0) return {};
  return std::filesystem::path(base) / common::to_wide(service::kProductTitle) / L"logs";
}

// The service's log folder. wine's service manager starts services with ProgramData set to the
// Public profile folder, not to the console's C:\ProgramData: whichever of the two holds its log.
std::filesystem::path service_logs() {
  for (const wchar_t* variable : {L"ProgramData", L"PUBLIC"}) {
    auto dir = logs_under(variable);
    if (!dir.empty() && wine_tests::exists(dir / L"service.log")) return dir;
  }
  return {};
}

std::filesystem::path marker_path(DWORD pid) {
  auto dir = service_logs();
  return dir.empty() ? dir : dir / ("worker-" + std::to_string(pid) + ".marker");
}

// The service's log as it stands; the service keeps it open for appending.
std::string service_log() {
  auto dir = service_logs();
  if (dir.empty()) return {};
  std::string text = read_file(dir / L"service.log");
  return text == "<missing>" ? std::string() : text;
}

// The pid field of every "worker started" line, in order.
std::vector<DWORD> started_worker_pids(const std::string& log) {
  std::vector<DWORD> pids;
  for (size_t at = log.find("worker started"); at != std::string::npos; at = log.find("worker started", at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t pid = line.find(" pid=");
    if (pid != std::string::npos) pids.push_back(static_cast<DWORD>(std::stoul(line.substr(pid + 5))));
  }
  return pids;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Removes the service if a failed check left it installed, so no later case finds it.
struct RemovedAtEnd {
  ~RemovedAtEnd() {
    if (!removed) run_printing(service::uninstall);
  }
  bool removed = false;
};

bool process_ended(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

std::string text_of(const common::Status& status) { return status ? "success" : status.error().to_string(); }

TEST(Service, InstalledStartedSupervisedAndRemoved) {
  Printed before = run_printing(service::print_status);
  ASSERT_TRUE(before.status) << text_of(before.status);
  ASSERT_NE(before.out.find("Service 'VelkarionAgent' is not installed."), std::string::npos) << before.out;

  Printed installed = run_printing(service::install);
  RemovedAtEnd cleanup;
  ASSERT_TRUE(installed.status) << text_of(installed.status);
  EXPECT_NE(installed.out.find("Service 'VelkarionAgent' installed and started."), std::string::npos) << installed.out;

  std::string state;
  EXPECT_TRUE(eventually(
      [&] {
        state = run_printing(service::print_status).out;
        return state.find("is installed, state: Running") != std::string::npos;
      },
      20s))
      << state;

  // The supervisor's first worker, started in the console session, leaves its marker.
  std::vector<DWORD> pids;
  ASSERT_TRUE(eventually([&] { return !(pids = started_worker_pids(service_log())).empty(); }, 30s)) << service_log();
  const DWORD first = pids.front();
  EXPECT_TRUE(eventually([&] { return wine_tests::exists(marker_path(first)); }, 20s));

  // A second install finds the service there.
  Printed again = run_printing(service::install);
  ASSERT_FALSE(again.status);
  EXPECT_NE(text_of(again.status).find("creating the service"), std::string::npos) << text_of(again.status);
  EXPECT_EQ(again.out, "");

  // Killed from outside, the worker is replaced within a pass or two.
  HANDLE worker = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first);
  ASSERT_NE(worker, nullptr) << GetLastError();
  ASSERT_TRUE(TerminateProcess(worker, 9));
  WaitForSingleObject(worker, 5000);
  CloseHandle(worker);
  ASSERT_TRUE(eventually([&] { return (pids = started_worker_pids(service_log())).size() >= 2; }, 15s))
      << service_log();
  const DWORD second = pids[1];
  EXPECT_NE(second, first);
  const std::string log = service_log();
  const size_t exited = log.find("worker exited unexpectedly; restarting");
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_GT(log.find(" pid=" + std::to_string(second)), exited);
  EXPECT_TRUE(eventually([&] { return wine_tests::exists(marker_path(second)); }, 20s));

  Printed removed = run_printing(service::uninstall);
  cleanup.removed = true;
  ASSERT_TRUE(removed.status) << text_of(removed.status);
  EXPECT_NE(removed.out.find("Service 'VelkarionAgent' removed."), std::string::npos) << removed.out;
  Printed after = run_printing(service::print_status);
  EXPECT_NE(after.out.find("Service 'VelkarionAgent' is not installed."), std::string::npos) << after.out;

  // Stopping the service ended its worker.
  EXPECT_TRUE(eventually([&] { return process_ended(second); }, 10s));
  EXPECT_TRUE(eventually([&] { return service_log().find("service stopped") != std::string::npos; }, 10s));
  EXPECT_NE(service_log().find("stopping the worker"), std::string::npos);
  EXPECT_EQ(service_log().find("service stopped with an error"), std::string::npos) << service_log();
}

TEST(Service, UninstallWithoutTheServiceSaysItIsNotInstalled) {
  Printed removed = run_printing(service::uninstall);
  ASSERT_FALSE(removed.status);
  EXPECT_NE(text_of(removed.status).find("the service is not installed"), std::string::npos) << text_of(removed.status);
  EXPECT_EQ(removed.out, "");
}

}  // namespace

}  // namespace wine_tests
