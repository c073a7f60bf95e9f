// Processes on Linux: the image is the /proc/<pid>/exe link, the start time field 22 of
// /proc/<pid>/stat, and ending goes through a pidfd so that a pid reused meanwhile is never signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/wide.h"
#include "remediate/windows_actions.h"

namespace remediate::actions {

namespace {

// A pid that does not fit pid_t would turn negative and name a process group.
bool fits_pid_t(uint32_t pid) { return pid > 0 && pid <= static_cast<uint32_t>(INT_MAX); }

struct StatLine {
  char state = '?';
  uint64_t start_time = 0;
};

std::optional<StatLine> read_stat(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold anything, ")" included: fields follow the last ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  StatLine stat;
  std::string field;
  // Field 3 is the state; the start time is field 22.
  if (!(rest >> stat.state)) return std::nullopt;
  for (int i = 4; i < 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  if (!(rest >> stat.start_time)) return std::nullopt;
  return stat;
}

std::optional<std::string> read_exe(uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return common::path_utf8_lossy(std::filesystem::path(target));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

class LinuxProcesses final : public ProcessApi {
 public:
  std::optional<ProcessIdentity> identify(uint32_t pid) override {
    if (!fits_pid_t(pid)) return std::nullopt;
    auto exe = read_exe(pid);
    auto stat = read_stat(pid);
    if (!exe || !stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return ProcessIdentity{std::move(*exe), stat->start_time};
  }

  EndResult end(uint32_t pid, const ProcessIdentity& expected, std::chrono::milliseconds wait) override {
    if (!fits_pid_t(pid)) return {EndStatus::Changed, {}};
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (pidfd.get() < 0) return {EndStatus::OpenFailed, std::strerror(errno)};
    // What /proc shows belongs to the pidfd's process only if that process is still alive after the
    // read: a pid freed and reused meanwhile would have left the pidfd pointing at the dead one.
    auto now = identify(pid);
    if (!now || pidfd_signal(pidfd.get(), 0) != 0 || !(*now == expected)) return {EndStatus::Changed, {}};
    if (pidfd_signal(pidfd.get(), SIGKILL) != 0) {
      if (errno == ESRCH) return {EndStatus::Ended, {}};  // it ended by itself just now
      return {EndStatus::TerminateFailed, std::strerror(errno)};
    }
    // The pidfd turns readable once the process has exited (reaped or not).
    pollfd p{pidfd.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    return {EndStatus::Ended, {}};
  }

  bool running(uint32_t pid) override {
    if (!fits_pid_t(pid)) return false;
    auto stat = read_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
  }
};

}  // namespace

std::shared_ptr<ProcessApi> system_process_api() {
  static const std::shared_ptr<ProcessApi> api = std::make_shared<LinuxProcesses>();
  return api;
}

}  // namespace remediate::actions
