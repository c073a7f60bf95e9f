// Runs a program to its end with arguments, extra environment and standard input, capturing its
// output; a time limit kills it so a hung child never hangs the test run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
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
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// A program running beside the test: its output is collected as it comes, it can be signalled and
// awaited, and it is killed (with its process group) when the object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output contains `needle` (searching from `from`); returns its offset.
  std::optional<size_t> wait_for(std::string_view needle, std::chrono::milliseconds timeout, size_t from = 0);
  std::string out() const;
  std::string err() const;
  void send_signal(int sig);
  void close_stdin();
  void write_stdin(std::string_view text);
  // The exit status once it has ended within `timeout` (-1 for a signal); nothing if still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  void read_loop();
  struct State;
  std::unique_ptr<State> state_;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

// A fresh directory under the system temp folder, removed with everything in it on destruction.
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
