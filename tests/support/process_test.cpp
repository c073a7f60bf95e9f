// The hang watcher of ChildProcess: what it shows of a child that no longer answers.
#include <signal.h>

#include <chrono>
#include <fstream>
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

}  // namespace
