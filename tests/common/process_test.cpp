/*
 * Runs real programs through run_child and checks captured output, exit codes, start errors and
 * the time limit. Its result has two layers: an error when the program cannot start, and a success
 * holding nothing when the limit passes first. completed() unwraps both for cases that must
 * finish, while the limit case follows the child from outside through a pid file. The last test
 * compares Windows command lines as text and starts nothing.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

common::ChildRequest shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

common::ChildOutput completed(const common::ChildRequest& request) {
  auto result = common::run_child(request, 20s, common::AtLimit::Kill);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
  if (!result || !result->has_value()) {
    ADD_FAILURE() << "the child did not complete";
    // An empty output lets the caller's own checks carry on once the failure is recorded.
    return {};
  }
  return **result;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the Xs, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/vca-process-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Polls because the child writes the file in its own time; a missing or still empty file fails the
// extraction and is tried again. Gives 0 after 10s, which callers must reject before kill(), where
// 0 means the caller's whole process group.
pid_t read_pid(const fs::path& file) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

bool gone_within(pid_t pid, std::chrono::seconds wait) {
  for (auto deadline = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < deadline;) {
    // Signal 0 delivers nothing and only tests the pid. Just ESRCH counts as gone, so a permission
    // error does not pass for an exit.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunChild, CapturesBothStreamsAndTheExitCodeWhateverItIs) {
  auto out = completed(shell("printf 'out\\n'; printf 'err' >&2; exit 3"));
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err");
  EXPECT_EQ(out.exit_code, 3);

  // The shell kills itself, and death by signal 9 is reported as 128 + 9 = 137.
  auto killed = completed(shell("kill -9 $$"));
  EXPECT_EQ(killed.exit_code, 128 + 9);
}

TEST(RunChild, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // A shell would split, expand or glob these. printf repeats its format for each argument, so the
  // brackets show where each one begins and ends.
  auto out = completed({"/usr/bin/printf", {"[%s]", "a b", "$HOME", "*", "'\";"}});
  EXPECT_EQ(out.out, "[a b][$HOME][*]['\";]");
}

TEST(RunChild, DrainsBothStreamsAtOnceSoAChattyChildNeverBlocks) {
  // Each stream gets far more than a pipe holds, written at the same time.
  auto out = completed(shell("head -c 1048576 /dev/zero & head -c 1048576 /dev/zero >&2; wait"));
  // A runner that read one stream to its end before the other would leave the child stuck on a
  // full pipe until the limit.
  EXPECT_EQ(out.out.size(), 1048576u);
  EXPECT_EQ(out.err.size(), 1048576u);
}

TEST(RunChild, AProgramThatCannotStartIsAnErrorWithTheSystemsText) {
  auto missing = common::run_child({"/nonexistent/tool", {}}, 20s, common::AtLimit::Kill);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos)
      << missing.error().to_string();

  TempDir dir;
  auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  auto refused = common::run_child({plain.string(), {}}, 20s, common::AtLimit::Kill);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Permission denied"), std::string::npos) << refused.error().to_string();
}

TEST(RunChild, OnlyTheStandardStreamsReachTheChild) {
  int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(stray, 0);
  // stray has no close-on-exec flag, so a plain fork and exec would pass it on and add a line to
  // this list.
  auto out = completed(shell("ls /proc/$$/fd"));
  ::close(stray);
  EXPECT_EQ(out.out, "0\n1\n2\n");
}

TEST(RunChild, EmptyInputIsAtItsEndAtOnce) {
  // Without arguments cat copies its input until the end, so it exits promptly only if that input
  // is already at its end.
  common::ChildRequest cat{"/bin/cat", {}, common::ChildInput::Empty};
  auto out = completed(cat);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(RunChild, AtTheLimitTheChildIsLeftRunningAndReapedLaterOrKilled) {
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  // exec keeps the shell's pid, so the number in the file is also that of the sleep.
  auto request = shell("echo $$ > " + pid_file.string() + "; exec sleep 30");

  auto left = common::run_child(request, 300ms, common::AtLimit::LeaveRunning);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
  pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the child should still run";
  ::kill(pid, SIGTERM);
  // A zombie would still answer kill(0): gone means the runner reaped it.
  EXPECT_TRUE(gone_within(pid, 10s));

  // Otherwise read_pid() below could return the first run's pid.
  fs::remove(pid_file);
  // Long enough for the shell to have written its pid on a loaded machine: killed before that, it
  // leaves nothing to look for.
  auto killed = common::run_child(request, 3s, common::AtLimit::Kill);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->has_value());
  pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  // Checked once without polling: with Kill the child must already be dead and reaped when
  // run_child returns.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunChild, NoLimitWaitsForTheEnd) {
  auto result = common::run_child(shell("sleep 0.3; echo done"), std::nullopt, common::AtLimit::Kill);
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->out, "done\n");
}

TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitOrEat) {
  struct Row {
    std::vector<std::string> args;
    const wchar_t* line;
  };
  const Row rows[] = {
      {{}, LR"("C:\tools\adb.exe")"},
      {{"devices", "-l"}, LR"("C:\tools\adb.exe" devices -l)"},
      {{""}, LR"("C:\tools\adb.exe" "")"},
      {{"a b"}, LR"("C:\tools\adb.exe" "a b")"},
      {{R"(say "hi")"}, LR"("C:\tools\adb.exe" "say \"hi\"")"},
      {{R"(C:\dir\)"}, LR"("C:\tools\adb.exe" C:\dir\)"},
      {{R"(C:\my dir\)"}, LR"("C:\tools\adb.exe" "C:\my dir\\")"},
      {{R"(a\\"b)"}, LR"("C:\tools\adb.exe" "a\\\\\"b")"},
      {{"tab\there"}, L"\"C:\\tools\\adb.exe\" \"tab\there\""},
      {{"\u00e9"}, L"\"C:\\tools\\adb.exe\" \u00e9"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(common::windows_command_line(R"(C:\tools\adb.exe)", row.args), row.line);
  }
}

}  // namespace
