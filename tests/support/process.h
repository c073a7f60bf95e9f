// Runs a program to its end with arguments, extra environment and standard input, capturing its
// output; a time limit kills it so a hung child never hangs the test run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Set (or with nullopt, remove) these variables on top of the current environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;
  std::chrono::milliseconds timeout{30000};
  std::string working_dir;
  // Standard error goes into the same pipe as standard output, so both read as one stream in order.
  bool merge_stderr = false;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// What a shell command line (quotes, redirections, pipes as /bin/sh reads them) wrote on standard
// output, read to its end; "<popen failed>" when no shell could be started.
std::string shell_output(const std::string& command);

// The resident memory of process `pid` now, in KiB (VmRSS); -1 when it cannot be read.
long rss_kib(int pid);

// A program running beside the test: its output is collected as it comes (also as lines), lines can be
// written to its standard input, it can be signalled, awaited or stopped, and it is ended (SIGTERM,
// then SIGKILL, with its process group) when the object goes away, also when a test fails.
//
// A program under test can be watched for hangs: see dump_stacks_on_failure().
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output contains `needle` (searching from `from`); returns its offset.
  std::optional<size_t> wait_for(std::string_view needle, std::chrono::milliseconds timeout, size_t from = 0);
  // The same for standard error (a server's log, say): a line on it may be read after lines that
  // the program wrote later on standard output or a socket.
  std::optional<size_t> wait_err(std::string_view needle, std::chrono::milliseconds timeout, size_t from = 0);
  // The first line of standard output from index `from` on (lines counted from 0) for which `match`
  // holds; nothing when the time passed or the output ended first.
  std::optional<std::pair<size_t, std::string>> wait_line(const std::function<bool(const std::string&)>& match,
                                                          std::chrono::milliseconds timeout, size_t from = 0);
  std::string out() const;
  std::string err() const;
  std::vector<std::string> lines() const;
  void send_signal(int sig);
  void close_stdin();
  bool write_stdin(std::string_view text);
  bool write_line(const std::string& line) { return write_stdin(line + "\n"); }
  // The exit status once it has ended and its output was read within `timeout` (-1 for a signal);
  // nothing if still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Closes standard input, sends SIGTERM, waits up to `grace`, then SIGKILL; whatever is left of its
  // process group goes too. The exit status, -1 when killed by a signal.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
  int pid() const { return pid_; }

  // Marks this child as a program under test that may hang: when an assertion of the running test
  // fails while the child still runs, every thread's stack of it is written to the test's output, once
  // per child. A hang that the test only sees as a wait giving up thus leaves its cause in the CI log.
  void dump_stacks_on_failure();
  // Every thread's stack of the running child as gdb prints it (gdb gets 30 s); empty when gdb is not
  // installed or the child has ended.
  std::string stacks();

 private:
  void read_loop();
  std::optional<size_t> wait_text(bool err, std::string_view needle, std::chrono::milliseconds timeout, size_t from);
  // Reaps the child if it has ended (blocking when `block`); true once it is reaped.
  bool reap(bool block);
  // Writes stacks() to standard output the first time it is called while the child runs.
  void dump_stacks_once();
  friend class StackDumpOnFailure;
  struct State;
  std::unique_ptr<State> state_;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

// A fresh directory under the system temp folder, removed with everything in it on destruction, or
// after the test process ended when no destructor ran (a crash, a kill at the time limit).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test_support
