// A long-running child process for integration tests: its standard output and error are read line by
// line on a thread of their own, lines can be written to its standard input, and it is ended (SIGTERM,
// then SIGKILL) when the object goes, also when a test fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool write_line(const std::string& line);
  void close_stdin();

  // The first line from index `from` on (output lines counted from 0) for which `match` holds; nothing
  // when the limit passed or the child's output ended first.
  std::optional<std::pair<size_t, std::string>> wait_line(const std::function<bool(const std::string&)>& match,
                                                          std::chrono::seconds limit, size_t from = 0);
  std::vector<std::string> lines() const;
  std::string output() const;

  // SIGTERM, a generous wait, then SIGKILL. The exit code, -1 when killed by a signal.
  int stop(std::chrono::seconds grace = std::chrono::seconds(20));

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::optional<int> exit_code_;
};

}  // namespace test_support
