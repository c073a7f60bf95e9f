#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/log_dir.h"
#include "support/process.h"

namespace fs = std::filesystem;

TEST(LogDir, UnderProgramDataWithoutDoubledSeparators) {
  test_support::TempDir dir;
  auto plain = service::log_dir_under(dir.path());
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->string(), dir.path() + "/Velkarion AI Dunmarle/logs");
  EXPECT_TRUE(fs::is_directory(*plain));
  auto trailing = service::log_dir_under(dir.path() + "/");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->string(), dir.path() + "/Velkarion AI Dunmarle/logs");
  // Again: an existing folder is success.
  EXPECT_TRUE(service::log_dir_under(dir.path()));
}

TEST(LogDir, EmptyProgramDataIsRelativeToTheCurrentFolder) {
  test_support::TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  auto r = service::log_dir_under(std::string());
  fs::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->string(), "Velkarion AI Dunmarle/logs");
  EXPECT_TRUE(fs::is_directory(fs::path(dir.path()) / "Velkarion AI Dunmarle" / "logs"));
}

TEST(LogDir, AFileInTheWayIsAnErrorNamingThePath) {
  test_support::TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "Velkarion AI Dunmarle");
  std::ofstream(fs::path(dir.path()) / "Velkarion AI Dunmarle" / "logs") << "x";
  auto r = service::log_dir_under(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating the log directory " + dir.path() + "/Velkarion AI Dunmarle/logs");
  EXPECT_EQ(r.error().chain().size(), 2u);
}
