// Runs the real agent binary as a child process: with pipes for its standard streams, or on a
// pseudo-terminal driven like a person typing. The child is always reaped; one that outlives the
// generous deadline is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sweeper.h"

extern char** environ;

namespace agent_process {

constexpr auto kDeadline = std::chrono::seconds(60);

struct Outcome {
  int exit_status = -1;  // -1: killed or crashed
  std::string out;
  std::string err;
};

// The current environment with `overrides` applied; an override of nullopt removes the variable.
inline std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (overrides.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

inline int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// stdin: the bytes to pipe in (closed after them), or nothing for /dev/null.
inline Outcome run(const std::string& binary, std::vector<std::string> args, const std::optional<std::string>& stdin_bytes,
                   std::vector<std::string> env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  args.insert(args.begin(), binary);
  auto argv = pointers(args);
  auto envp = pointers(env);
  const pid_t test_pid = test_support::forking_test_pid();
  pid_t pid = ::fork();
  if (pid == 0) {
    test_support::end_with_test_process(test_pid);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(stdin_bytes ? in[0] : devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  if (stdin_bytes) {
    // Small inputs fit the pipe buffer; a child that exits early just makes this write fail.
    [[maybe_unused]] auto n = ::write(in[1], stdin_bytes->data(), stdin_bytes->size());
  }
  ::close(in[1]);

  Outcome result;
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  result.exit_status = wait_for(pid, deadline);
  return result;
}

// A child on a pseudo-terminal (its controlling terminal): each step waits for `expect` in the
// output, then types `type`. Everything the terminal shows is returned as `out`.
struct Step {
  std::string expect;
  std::string type;
};

inline Outcome run_on_terminal(const std::string& binary, std::vector<std::string> args, const std::vector<Step>& steps,
                               std::vector<std::string> env) {
  args.insert(args.begin(), binary);
  auto argv = pointers(args);
  auto envp = pointers(env);
  int master = -1;
  const pid_t test_pid = test_support::forking_test_pid();
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    test_support::end_with_test_process(test_pid);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  Outcome result;
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  size_t step = 0, searched_from = 0;
  bool open = true;
  while (open && std::chrono::steady_clock::now() < deadline) {
    if (step < steps.size()) {
      size_t at = result.out.find(steps[step].expect, searched_from);
      if (at != std::string::npos) {
        searched_from = at + steps[step].expect.size();
        [[maybe_unused]] auto n = ::write(master, steps[step].type.data(), steps[step].type.size());
        ++step;
        continue;
      }
    }
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) result.out.append(buf, static_cast<size_t>(n));
    else open = false;  // EIO once the child has closed the terminal
  }
  ::close(master);
  result.exit_status = wait_for(pid, deadline);
  return result;
}

}  // namespace agent_process
