/*
 * Runs a program with its standard streams on pipes and gathers what it prints. A reader thread
 * cuts the merged stdout and stderr into lines_ under mutex_ and signals changed_, on which
 * wait_line sleeps; ended_ tells it that no more will come. stop reaps the process and keeps its
 * exit code. The destructor calls stop before joining the reader, which runs until the output pipe
 * reports end of file or an error.
 */
#include "child.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env) {
  // A child that has gone must not take the test with it when a line is still written to it.
  std::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the new program; dup2 copies lack the flag
  // and survive. Otherwise the child would hold its own stdin's write end and never see it close.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A value replaces or adds a variable; nullopt removes an inherited one.
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
  // These pointers borrow from argv_s and env_s, which must stay unchanged until the exec.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A group of its own lets stop reach the child's descendants through -pid_.
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // With this write end still open here, the reader would never get end of file.
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  reader_ = std::thread([this] {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may carry several lines or a piece of one: "ab\ncd" stores "ab" and keeps "cd"
      // for the next read.
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    if (!partial.empty()) lines_.push_back(partial);
    ended_ = true;
    changed_.notify_all();
  });
}

Child::~Child() {
  stop(std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

bool Child::write_line(const std::string& line) {
  if (in_ < 0) return false;
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void Child::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::pair<size_t, std::string>> Child::wait_line(const std::function<bool(const std::string&)>& match,
                                                               std::chrono::seconds limit, size_t from) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t next = from;
  for (;;) {
    // match runs with mutex_ held, so it must not call lines() or output(). next survives wakeups,
    // so no line is tested twice.
    for (; next < lines_.size(); ++next)
      if (match(lines_[next])) return std::make_pair(next, lines_[next]);
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> Child::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string Child::output() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

int Child::stop(std::chrono::seconds grace) {
  // Once reaped, the pid may belong to another process, so later calls return the stored code
  // without signalling.
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  close_stdin();
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(20000);
  }
  // Whatever the child started in its own group goes with it.
  kill(-pid_, SIGKILL);
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *exit_code_;
}

}  // namespace test_support
