/*
 * Checks how the environment steers console colour and file logging. The tests change variables of
 * the test process itself, so each change is held by a guard that puts the old state back when its
 * scope ends. The logging tests share one process-wide logger, which they uninstall before setting
 * it up.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "main/logging_setup.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The old value is copied into a string because setenv or unsetenv may invalidate the pointer
// getenv returned. An empty optional means the variable was not set, so the destructor removes it
// again. The name is kept as a bare pointer and must outlive the guard.
struct EnvGuard {
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};
}  // namespace

TEST(ConsoleColour, NoColorMustBeNonEmptyToSwitchOff) {
  {
    EnvGuard g("NO_COLOR", nullptr);
    EXPECT_TRUE(app::console_colour_from_env());
  }
  {
    EnvGuard g("NO_COLOR", "");
    EXPECT_TRUE(app::console_colour_from_env());
  }
  {
    EnvGuard g("NO_COLOR", "1");
    EXPECT_FALSE(app::console_colour_from_env());
  }
  {
    // A value that is not valid Unicode counts as not set.
    EnvGuard g("NO_COLOR", "\xff");
    EXPECT_TRUE(app::console_colour_from_env());
  }
}

TEST(FileLogging, TwoLaunchesAppendToTheSameFile) {
  test_support::TempDir dir;
  EnvGuard pd("ProgramData", dir.path().c_str());
  // With no filter set from outside, the default level applies, which the debug line below relies
  // on.
  EnvGuard filter("VELKARION_LOG", nullptr);
  for (const char* msg : {"first launch", "second launch"}) {
    common::logging::uninstall();
    app::init_file_logging("worker");
    VCA_INFO("velkarion_connect_agent", msg);
    VCA_DEBUG("velkarion_connect_agent", "not at the default level");
    common::logging::uninstall();
  }
  std::string text = read_file(fs::path(dir.path()) / "Velkarion AI Dunmarle" / "logs" / "worker.log");
  EXPECT_NE(text.find("INFO velkarion_connect_agent: first launch\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO velkarion_connect_agent: second launch\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at the default level"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(FileLogging, UnwritableLogFolderLeavesTheProcessWithoutLogging) {
  // A plain file where the folder should be: refused even for root, which ignores permission bits.
  test_support::TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "Velkarion AI Dunmarle");
  std::ofstream(fs::path(dir.path()) / "Velkarion AI Dunmarle" / "logs") << "a file in the way";
  EnvGuard pd("ProgramData", dir.path().c_str());
  // If an earlier test left a logger installed, enabled() below would answer for that one.
  common::logging::uninstall();
  app::init_file_logging("worker");
  EXPECT_FALSE(common::logging::enabled(common::logging::Level::Error, "velkarion_connect_agent"));
}
