#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/os_error.h"
#include "common/process.h"

extern "C" char** environ;

namespace common {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error os_error(int code) { return Error(os_error_text(code)); }

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Only async-signal-safe calls between fork and exec: the agent has other threads.
[[noreturn]] void exec_child(const ChildRequest& request, char* const* argv, char* const* envp, int out_fd,
                             int err_fd, int null_fd, int report_fd) {
  if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || (null_fd >= 0 && ::dup2(null_fd, 0) < 0)) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // The exec report pipe moves to descriptor 3 (closed by the exec itself); everything above it goes.
  if (report_fd != 3 && ::dup3(report_fd, 3, O_CLOEXEC) < 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (envp != nullptr) ::execve(request.program.c_str(), argv, envp);
  else ::execv(request.program.c_str(), argv);
  int e = errno;
  (void)!::write(3, &e, sizeof e);
  ::_exit(127);
}

int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A child we stopped waiting for is reaped when it ends, so it never lingers as a zombie.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Result<std::optional<ChildOutput>> run_child(const ChildRequest& request,
                                             std::optional<std::chrono::milliseconds> limit, AtLimit at_limit) {
  std::vector<std::string> arg_texts;
  arg_texts.push_back(request.program);
  arg_texts.insert(arg_texts.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment is built before the fork: nothing between fork and exec may allocate.
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (!request.extra_environment.empty()) {
    auto overridden = [&](std::string_view entry) {
      for (const auto& [name, value] : request.extra_environment) {
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') return true;
      }
      return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!overridden(*e)) env_texts.emplace_back(*e);
    }
    for (const auto& [name, value] : request.extra_environment) env_texts.push_back(name + "=" + value);
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  Fd out_r, out_w, err_r, err_w, report_r, report_w, null_in;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(report_r, report_w)) {
    return os_error(errno);
  }
  if (request.input == ChildInput::Empty) {
    null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in.valid()) return os_error(errno);
  }

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) exec_child(request, argv.data(), envp.empty() ? nullptr : envp.data(), out_w.get(), err_w.get(), null_in.get(), report_w.get());

  out_w.reset();
  err_w.reset();
  report_w.reset();
  null_in.reset();

  // The exec report pipe closes without a word when the exec succeeded; otherwise it brings errno.
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report_r.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_error(exec_errno);
  }

  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exit_fd.valid()) {
    int e = errno;
    ::kill(pid, SIGKILL);
    reap_later(pid);
    return os_error(e);
  }

  ChildOutput output;
  bool exited = false;
  int status = 0;
  for (;;) {
    // Completion first: exited and both streams at their ends.
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        exit_fd.reset();
      } else if (r < 0 && errno != EINTR) {
        int e = errno;
        return os_error(e);
      }
    }
    if (exited && !out_r.valid() && !err_r.valid()) {
      output.exit_code = exit_code_of(status);
      return std::optional<ChildOutput>(std::move(output));
    }

    int wait_ms = -1;
    if (limit) {
      auto left = *limit - (std::chrono::steady_clock::now() - started);
      if (left <= std::chrono::steady_clock::duration::zero()) {
        if (at_limit == AtLimit::Kill) {
          ::kill(pid, SIGKILL);
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
        } else {
          reap_later(pid);
        }
        return std::optional<ChildOutput>();
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
    }

    pollfd fds[3];
    nfds_t n = 0;
    Fd* owners[3];
    std::string* sinks[3];
    if (out_r.valid()) fds[n] = {out_r.get(), POLLIN, 0}, owners[n] = &out_r, sinks[n++] = &output.out;
    if (err_r.valid()) fds[n] = {err_r.get(), POLLIN, 0}, owners[n] = &err_r, sinks[n++] = &output.err;
    if (exit_fd.valid()) fds[n] = {exit_fd.get(), POLLIN, 0}, owners[n] = nullptr, sinks[n++] = nullptr;
    if (::poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (!exited) reap_later(pid);
      return os_error(e);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (sinks[i] == nullptr || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        size_t room = request.keep_bytes - std::min(request.keep_bytes, sinks[i]->size());
        sinks[i]->append(buffer, std::min(room, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
}

}  // namespace common
