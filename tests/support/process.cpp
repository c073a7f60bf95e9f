/*
 * Starts programs on pipes for the tests, collects what they write and ends them. Both ways of
 * running share spawn: run_process drives one child to its end in a single poll loop, while
 * ChildProcess leaves reading to a background thread that fills State and wakes the waiting
 * methods through a condition variable. The exit status of a ChildProcess goes through reap, which
 * collects it once and keeps it for later callers. On destruction the child leaves the watch list
 * and is stopped, then the reader is joined, and its descriptors are closed last.
 */
#include "support/process.h"

#include "support/sweeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {

namespace {

// The current environment with `extra` applied; a value of nullopt removes the variable.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // The split is at the first equals sign, so "A=b=c" gives the name A and the value "b=c". An
    // entry without one is dropped.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The result points into the given strings and ends with the null that exec expects, so the
// strings must outlive it and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In each pair, index 0 is the read end and index 1 the write end. The child uses in[0], out[1]
// and err[1]; the test keeps the others.
struct Pipes {
  int in[2], out[2], err[2];
};

// Forks `program` with its standard streams on fresh pipes, in a process group of its own. In the
// parent, the child's ends of the pipes are closed.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
            bool search_path, Pipes& p) {
  // Close-on-exec keeps these descriptors out of the started program, while the dup2 copies on 0,
  // 1 and 2 survive. Otherwise the child would hold a write end of its own input and never see it
  // end.
  if (pipe2(p.in, O_CLOEXEC) || pipe2(p.out, O_CLOEXEC) || pipe2(p.err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Environment and arguments are built before the fork: another thread may hold the allocator's
  // lock at that moment, and the child's copy of it would stay locked.
  auto env_strings = environment_with(options.env);
  auto envp = pointers(env_strings);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto argv = pointers(argv_strings);
  const pid_t test_pid = forking_test_pid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    end_with_test_process(test_pid);
    dup2(p.in[0], 0);
    dup2(p.out[1], 1);
    // When merged, nothing holds the write end of the error pipe after the exec, so its reader
    // sees an immediate end and err stays empty.
    dup2(options.merge_stderr ? p.out[1] : p.err[1], 2);
    // The child leads a new group whose id is its own pid, so kill(-pid) also reaches descendants
    // that stayed in the group.
    setpgid(0, 0);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(127);
    if (search_path) execvpe(program.c_str(), argv.data(), envp.data());
    else execve(program.c_str(), argv.data(), envp.data());
    // Reached when exec fails; a missing program therefore shows up as exit status 127, not as an
    // exception. _exit skips the exit handlers and buffered output copied from the test process.
    _exit(127);
  }
  // If the parent kept these write ends open, reading the child's output would never reach its
  // end.
  close(p.in[0]);
  close(p.out[1]);
  close(p.err[1]);
  // A child that has gone must not take the test with it when something is still written to it.
  signal(SIGPIPE, SIG_IGN);
  return pid;
}

}  // namespace

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // A line such as "VmRSS:    1234 kB" gives 1234: stol skips the leading blanks and stops before
  // the unit. If the file cannot be opened, the loop does not run and -1 is returned.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buffer[65536];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// Input is fed and both outputs are drained in one loop, so neither side gets stuck on a full pipe
// while the other waits. The program is taken as a path, without a PATH search.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  Pipes pipes;
  pid_t pid = spawn(program, args, options, false, pipes);

  ProcessResult result;
  size_t written = 0;
  int in_fd = pipes.in[1];
  // With nothing to send, input is closed at once, so a program that reads it sees the end instead
  // of waiting.
  if (options.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of more than the pipe can hold would stall the loop, and with it the
    // reading and the time limit.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({pipes.out[0], POLLIN, 0});
    if (err_open) fds.push_back({pipes.err[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than 1 ms counts as expired. Output
    // read up to then stays in the result.
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        ssize_t w = write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write means that the child takes no more input. Feeding stops, but its output
        // is still read to the end.
        if (w < 0 || written == options.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r <= 0) {
        if (p.fd == pipes.out[0]) out_open = false; else err_open = false;
      } else {
        (p.fd == pipes.out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(pipes.out[0]);
  close(pipes.err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// Two locks split the state: mutex covers the collected output and ended, reap_mutex covers the
// exit status. Waiting for output therefore does not hold up a check whether the child has ended.
struct ChildProcess::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  std::vector<std::string> lines;
  std::string partial;  // the end of standard output after its last newline
  bool ended = false;   // both streams read to their end
  std::mutex reap_mutex;
  std::optional<int> status;
  int out_fd = -1, err_fd = -1;
  std::thread reader;
  bool stacks_dumped = false;  // guarded by the watched children's mutex
};

namespace {

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Empty entries are skipped: "/a::/b" tries /a and /b and not the current directory. The bound
  // includes dirs.size() so that the last entry, which no colon follows, is handled like the rest.
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(at, colon - at) + "/" + name;
    if (colon > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return {};
}

// The children whose stacks a failing assertion dumps. A child leaves the list before it is stopped,
// and the dump runs under the same mutex, so a dump never meets a child that is going away.
std::mutex watched_mutex;
std::vector<ChildProcess*> watched;

}  // namespace

class StackDumpOnFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    // Held through the whole dump, so a child being destroyed on another thread waits in its
    // destructor until gdb is done with it.
    std::lock_guard lock(watched_mutex);
    for (ChildProcess* child : watched) child->dump_stacks_once();
  }
};

void ChildProcess::dump_stacks_on_failure() {
  static std::once_flag listener_added;
  // The listener is added once per process; a second one would walk the same list again for each
  // failure.
  std::call_once(listener_added, [] {
    // GoogleTest owns and deletes the listener at its end.
    ::testing::UnitTest::GetInstance()->listeners().Append(new StackDumpOnFailure);
  });
  std::lock_guard lock(watched_mutex);
  if (std::find(watched.begin(), watched.end(), this) == watched.end()) watched.push_back(this);
}

std::string ChildProcess::stacks() {
  // Looked up once per process, and as a full path because run_process does not search PATH.
  static const std::string gdb = find_on_path("gdb");
  if (gdb.empty() || reap(false)) return {};
  // No symbol servers are asked (nothing on the network), and a gdb that hangs itself is ended.
  ProcessOptions options;
  options.env = {{"DEBUGINFOD_URLS", std::nullopt}};
  options.timeout = std::chrono::seconds(30);
  options.merge_stderr = true;
  return run_process(gdb,
                     {"-nx", "-batch", "-p", std::to_string(pid_), "-ex", "set debuginfod enabled off", "-ex",
                      "set pagination off", "-ex", "thread apply all bt"},
                     options)
      .out;
}

void ChildProcess::dump_stacks_once() {
  if (state_->stacks_dumped || reap(false)) return;
  // Set before gdb runs, so an empty dump is not retried. A child that had already ended returns
  // above without using up its one dump.
  state_->stacks_dumped = true;
  std::string dump = stacks();
  if (dump.empty()) return;
  std::fprintf(stdout, "\n==== threads of pid %d (a check failed while it ran) ====\n%s==== end of threads of pid %d ====\n",
               pid_, dump.c_str(), pid_);
  std::fflush(stdout);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options)
    : state_(std::make_unique<State>()) {
  Pipes pipes;
  pid_ = spawn(program, args, options, true, pipes);
  stdin_fd_ = pipes.in[1];
  state_->out_fd = pipes.out[0];
  state_->err_fd = pipes.err[0];
  // Unlike in run_process, standard input stays open after this text, until close_stdin or stop.
  if (!options.stdin_data.empty()) write_stdin(options.stdin_data);
  state_->reader = std::thread([this] { read_loop(); });
}

// Runs on the reader thread until both streams end. A descendant that still holds a pipe open
// delays that end, even after the child itself has exited.
void ChildProcess::read_loop() {
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({state_->out_fd, POLLIN, 0});
    if (err_open) fds.push_back({state_->err_fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (!p.revents) continue;
      char buf[4096];
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      std::lock_guard lock(state_->mutex);
      bool is_out = p.fd == state_->out_fd;
      if (r <= 0) {
        (is_out ? out_open : err_open) = false;
        // A last line without a newline is still delivered: "ab\ncd" yields "ab" at once and "cd"
        // when the stream ends.
        if (is_out && !state_->partial.empty()) state_->lines.push_back(std::exchange(state_->partial, {}));
      } else if (is_out) {
        state_->out.append(buf, static_cast<size_t>(r));
        state_->partial.append(buf, static_cast<size_t>(r));
        size_t nl;
        // One read may carry several lines or just a piece of one, so complete lines are cut off
        // and the rest waits in partial for the next read.
        while ((nl = state_->partial.find('\n')) != std::string::npos) {
          state_->lines.push_back(state_->partial.substr(0, nl));
          state_->partial.erase(0, nl + 1);
        }
      } else {
        state_->err.append(buf, static_cast<size_t>(r));
      }
      state_->changed.notify_all();
    }
  }
  std::lock_guard lock(state_->mutex);
  state_->ended = true;
  state_->changed.notify_all();
}

// The status can be collected from the kernel once, so it is stored and later calls answer from
// it. The lock keeps two threads from both calling waitpid. False means still running, or that
// waitpid failed.
bool ChildProcess::reap(bool block) {
  std::lock_guard lock(state_->reap_mutex);
  if (state_->status) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  state_->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(watched_mutex);
    std::erase(watched, this);
  }
  stop(std::chrono::seconds(10));
  // The reader leaves its loop when the pipes' write ends are gone, which is why stop comes first.
  // The descriptors are closed after the join because the reader polls them until then.
  if (state_->reader.joinable()) state_->reader.join();
  close(state_->out_fd);
  close(state_->err_fd);
}

std::optional<size_t> ChildProcess::wait_for(std::string_view needle, std::chrono::milliseconds timeout, size_t from) {
  return wait_text(false, needle, timeout, from);
}

std::optional<size_t> ChildProcess::wait_err(std::string_view needle, std::chrono::milliseconds timeout, size_t from) {
  return wait_text(true, needle, timeout, from);
}

std::optional<size_t> ChildProcess::wait_text(bool err, std::string_view needle, std::chrono::milliseconds timeout,
                                              size_t from) {
  std::unique_lock lock(state_->mutex);
  const std::string& text = err ? state_->err : state_->out;
  std::optional<size_t> found;
  auto look = [&] {
    auto pos = text.find(needle, std::min(from, text.size()));
    if (pos != std::string::npos) found = pos;
    return found.has_value();
  };
  // Wakes on each new piece of output and searches again from the same offset, so a needle split
  // across two reads is found. The end of output stops the wait early, since nothing more can
  // come.
  state_->changed.wait_for(lock, timeout, [&] { return look() || state_->ended; });
  if (!found) look();
  return found;
}

// The predicate runs with the output lock held, so it must not call out(), err(), lines() or a
// wait method of the same child: that would deadlock. Since next survives each wake-up, a line is
// tested once.
std::optional<std::pair<size_t, std::string>> ChildProcess::wait_line(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock lock(state_->mutex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t next = from;
  for (;;) {
    for (; next < state_->lines.size(); ++next)
      if (match(state_->lines[next])) return std::make_pair(next, state_->lines[next]);
    if (state_->ended) return std::nullopt;
    // A line that arrived just as the time ran out is still tested: the wait gives up when no
    // untested line is left.
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout && next >= state_->lines.size())
      return std::nullopt;
  }
}

std::string ChildProcess::out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

void ChildProcess::send_signal(int sig) {
  // Until it is reaped, an ended child keeps its pid, so after this check the signal cannot hit an
  // unrelated process. It goes to the child alone, not to its group.
  if (!reap(false)) kill(pid_, sig);
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Marks the descriptor as closed, so a second call does not close a number that has since been
  // reused.
  stdin_fd_ = -1;
}

// Repeats partial writes until all the text is out, and blocks while the pipe is full. False means
// that input was already closed or the write failed, for example because the child has gone.
bool ChildProcess::write_stdin(std::string_view text) {
  size_t done = 0;
  while (stdin_fd_ >= 0 && done < text.size()) {
    ssize_t w = write(stdin_fd_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return stdin_fd_ >= 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The status counts once everything it wrote has been read, so a test may look at its output.
  std::unique_lock lock(state_->mutex);
  // Shares the deadline of the loop above, so both phases together stay within timeout. Nothing is
  // returned if the child has exited but its output has not ended in time.
  if (!state_->changed.wait_until(lock, deadline, [&] { return state_->ended; })) return std::nullopt;
  return state_->status;
}

// A child that has already ended gets no SIGTERM and keeps its real status. Closing input first
// lets a program that reads to the end of its input finish by itself.
int ChildProcess::stop(std::chrono::milliseconds grace) {
  close_stdin();
  if (!reap(false)) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!reap(false)) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Whatever the child started in its own group goes with it.
  kill(-pid_, SIGKILL);
  std::lock_guard lock(state_->reap_mutex);
  return state_->status.value_or(-1);
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vca-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  remove_after_test(path_);
}

TempDir::~TempDir() {
  // The error-code overloads keep filesystem errors from throwing out of the destructor; removal
  // is best effort.
  std::error_code ec;
  // Restore write permission first so read-only fixtures can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  // The iterator visits what is inside the folder but not the folder itself, which needs write
  // permission too before its entries can be deleted.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
  // Still registered: a program of the test that writes there after this (a web view's helper that
  // is still ending, say) would make the folder again.
}

}  // namespace test_support
