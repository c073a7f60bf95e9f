#include "support/sweeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace test_support {

namespace {

constexpr const char* kMarkVariable = "VCA_TEST_PROCESS";

struct Sweeper {
  std::string mark;
  int to_sweeper = -1;  // registrations: "+path\n"
};

std::string random_hex() {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes, &now, sizeof bytes);
  }
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Whether process `pid` was started with VCA_TEST_PROCESS=`mark` (its environment as exec gave it).
bool carries_mark(const std::string& pid, const std::string& needle) {
  std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
  if (!in) return false;
  std::string env(std::istreambuf_iterator<char>(in), {});
  if (env.empty()) return false;  // a zombie, or a kernel thread
  env.insert(env.begin(), '\0');
  if (env.back() != '\0') env.push_back('\0');
  return env.find(needle) != std::string::npos;
}

constexpr const char* kSweeperName = "vca-sweeper";

// A test process started by another (a death test's child runs the binary again) has a sweeper of its
// own, which carries the starter's mark in the environment it was started with: that sweeper is left
// to end by itself once it cleaned up after its own test process, or what that one made stays behind.
bool is_sweeper(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name == kSweeperName;
}

// Kills every process carrying the mark, pass after pass until none is left (one that forked in
// between shows in the next pass), for a few seconds at most.
void kill_marked(const std::string& mark) {
  const std::string needle = std::string(1, '\0') + kMarkVariable + "=" + mark + std::string(1, '\0');
  const std::string self = std::to_string(getpid());
  for (int pass = 0; pass < 100; ++pass) {
    int found = 0;
    if (DIR* proc = opendir("/proc")) {
      while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
        if (!carries_mark(e->d_name, needle) || is_sweeper(e->d_name)) continue;
        kill(std::atoi(e->d_name), SIGKILL);
        ++found;
      }
      closedir(proc);
    }
    if (found == 0) return;
    usleep(50000);
  }
}

void remove_tree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Read-only fixtures inside are made writable first, so they can go.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  // A process killed a moment ago may still be finishing a write in there: look again a few times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove_all(path, ec);
    if (!fs::exists(path, ec)) return;
    usleep(100000);
  }
}

void take_registrations(std::string& pending, std::set<std::string>& paths) {
  for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
    if (nl < 2) continue;
    std::string path = pending.substr(1, nl - 1);
    if (pending[0] == '+') paths.insert(path);
  }
}

// The sweeper's life: collect registrations until the test process has ended, then clean up.
[[noreturn]] void sweep_after(int registrations, int test_pidfd, const std::string& mark, std::set<std::string> paths) {
  std::string pending;
  bool open = true;
  for (;;) {
    pollfd fds[2] = {{test_pidfd, POLLIN, 0}, {open ? registrations : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      char buf[4096];
      const ssize_t n = read(registrations, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        take_registrations(pending, paths);
      } else if (n == 0 || errno != EINTR) {
        // Closed: the test process is ending (or has ended, when there is no pidfd to tell).
        open = false;
        if (test_pidfd < 0) break;
      }
    }
    if (test_pidfd >= 0 && fds[0].revents) break;
  }
  // What the test wrote just before it ended is still in the pipe.
  if (open) {
    fcntl(registrations, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(registrations, buf, sizeof buf)) > 0;) pending.append(buf, static_cast<std::size_t>(n));
    take_registrations(pending, paths);
  }
  kill_marked(mark);
  for (const auto& path : paths) remove_tree(path);
  _exit(0);
}

Sweeper start_sweeper() {
  Sweeper s;
  s.mark = std::to_string(getpid()) + "-" + random_hex();
  setenv(kMarkVariable, s.mark.c_str(), 1);
  std::set<std::string> paths;
  std::string runtime = (std::filesystem::temp_directory_path() / "vca-run-XXXXXX").string();
  if (mkdtemp(runtime.data()) != nullptr) {
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    paths.insert(runtime);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return s;
  const int test_pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  const pid_t first = fork();
  if (first == 0) {
    // Away from the test's process tree and session: what kills those leaves the sweeper.
    setsid();
    if (fork() != 0) _exit(0);
    prctl(PR_SET_NAME, kSweeperName);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // Nothing else of the test's stays open here: a runner that reads the test's output to its end
    // must not wait for the sweeper.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != fds[0] && fd != test_pidfd) close(fd);
    sweep_after(fds[0], test_pidfd, s.mark, std::move(paths));
  }
  close(fds[0]);
  if (test_pidfd >= 0) close(test_pidfd);
  if (first > 0) {
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    s.to_sweeper = fds[1];
  } else {
    close(fds[1]);
  }
  return s;
}

Sweeper& sweeper() {
  static Sweeper s = start_sweeper();
  return s;
}

void tell_sweeper(char what, const std::string& path) {
  const int fd = sweeper().to_sweeper;
  if (fd < 0) return;
  const std::string line = what + path + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t w = write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

// Before main: whatever the test starts, also by popen() or system(), carries the mark.
[[maybe_unused]] const bool started_before_main = (sweeper(), true);

}  // namespace

pid_t forking_test_pid() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? getpid() : 0; }

void end_with_test_process(pid_t test_pid) {
  if (test_pid <= 0 || getpid() == test_pid) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != test_pid) _exit(127);
}

void remove_after_test(const std::string& path) { tell_sweeper('+', path); }

const std::string& test_process_mark() { return sweeper().mark; }

}  // namespace test_support
