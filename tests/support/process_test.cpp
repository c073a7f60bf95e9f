// The hang watcher of ChildProcess: what it shows of a child that no longer answers; and what a test
// process leaves behind once it has ended, however it ended.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

bool gdb_installed() { return !test_support::shell_output("command -v gdb").empty(); }

std::string command_name(int pid) {
  std::string name;
  std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
  return name;
}

TEST(ChildProcessStacks, AStoppedChildShowsItsThreadsAndStaysAsItWas) {
  if (!gdb_installed()) GTEST_SKIP() << "gdb is not installed";
  ChildProcess child("sleep", {"60"});
  // Stopped only once it runs the program: a fork not yet replaced by it shows the test's own stack.
  ASSERT_TRUE(test_support::eventually([&] { return command_name(child.pid()) == "sleep"; }));
  child.send_signal(SIGSTOP);  // a child that answers nothing, as a hung agent would
  const std::string stacks = child.stacks();
  EXPECT_NE(stacks.find("Thread 1"), std::string::npos) << stacks;
  EXPECT_NE(stacks.find("#0 "), std::string::npos) << stacks;
  // gdb lets it go again: the child is still there to be stopped by the test.
  EXPECT_FALSE(child.wait(0ms).has_value());
  child.send_signal(SIGCONT);
  EXPECT_EQ(child.stop(), -1);
}

TEST(ChildProcessStacks, AChildThatEndedHasNone) {
  ChildProcess child("true", {});
  ASSERT_EQ(child.wait(30s), 0);
  EXPECT_EQ(child.stacks(), "");
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Gone, or a zombie that only waits for a parent to reap it.
bool ended(int pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

constexpr const char* kReportVariable = "VCA_TEST_LEFTOVERS_REPORT";
constexpr const char* kEndingVariable = "VCA_TEST_LEFTOVERS_ENDING";

// Run by the case below as a test process of its own: starts a child, a program that leaves its
// parent and session (as a daemon or a browser's helper does), makes a folder and the private runtime
// folder, tells where they are, then waits to be killed or told to fail a check.
TEST(TestProcessLeftovers, HelperStartsChildrenAndMakesFolders) {
  const char* report = std::getenv(kReportVariable);
  if (report == nullptr) GTEST_SKIP() << "only run by TestProcessLeftovers.NothingStaysOnceTheTestProcessEnded";
  ChildProcess child("sleep", {"300"});
  ChildProcess starter("sh", {"-c", "setsid sleep 301 </dev/null >/dev/null 2>&1 & echo $!"});
  auto daemon = starter.wait_line([](const std::string&) { return true; }, 60s);
  ASSERT_TRUE(daemon);
  test_support::TempDir folder;
  std::ofstream(folder.path() + "/inside") << "made by the test";
  {
    std::ofstream out(std::string(report) + ".part");
    out << child.pid() << " " << daemon->second << " " << folder.path() << " " << std::getenv("XDG_RUNTIME_DIR") << "\n";
  }
  std::filesystem::rename(std::string(report) + ".part", report);
  // Told to end by a line (or killed meanwhile), once the case below has seen all of it running.
  std::string go;
  std::getline(std::cin, go);
  ADD_FAILURE() << "as told";
}

// A test process ends by a failed check (its destructors run) or by the runner's SIGKILL at its time
// limit (none run): either way its children, what they started and its folders go.
TEST(TestProcessLeftovers, NothingStaysOnceTheTestProcessEnded) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const std::string ending : {"killed", "fails"}) {
    SCOPED_TRACE(ending);
    test_support::TempDir here;
    const std::string report = here.path() + "/report";
    ChildProcess helper(self, {"--gtest_filter=TestProcessLeftovers.HelperStartsChildrenAndMakesFolders"},
                        {.env = {{kReportVariable, report}, {kEndingVariable, ending}}, .merge_stderr = true});
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(report); }, 120s, 50ms)) << helper.out();
    int child = 0, daemon = 0;
    std::string folder, runtime;
    std::ifstream(report) >> child >> daemon >> folder >> runtime;
    ASSERT_GT(child, 0);
    ASSERT_GT(daemon, 0);
    EXPECT_FALSE(ended(daemon));
    EXPECT_TRUE(std::filesystem::exists(runtime)) << runtime;
    if (ending == "killed") helper.send_signal(SIGKILL);
    else helper.write_line("fail now");
    EXPECT_TRUE(helper.wait(120s).has_value()) << helper.out();
    EXPECT_TRUE(test_support::eventually([&] { return ended(child) && ended(daemon); }, 30s, 50ms))
        << "child " << child << " " << process_state(child) << ", daemon " << daemon << " " << process_state(daemon);
    EXPECT_TRUE(test_support::eventually(
        [&] { return !std::filesystem::exists(folder) && !std::filesystem::exists(runtime); }, 30s, 50ms))
        << folder << " " << runtime;
    // Should it have stayed, it carries the helper's mark, which no sweeper looks for any more.
    if (!ended(daemon)) ::kill(daemon, SIGKILL);
  }
}

}  // namespace
