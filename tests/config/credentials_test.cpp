#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "config/test_support.h"

namespace {

using config::Credentials;
using test_support::CapturedEvent;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kUnreadable = "credential file is unreadable; registering again";
constexpr const char* kIncomplete = "credential file is incomplete; registering again";

Credentials full_record() {
  Credentials c;
  c.device_id = "123456789";
  c.device_secret = "s3cret-value";
  c.unattended_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaA";
  c.recovery_enabled = true;
  c.recovery_ticket_id = "T-42";
  c.recovery_username = "anna";
  return c;
}

Credentials minimal_record() {
  Credentials c;
  c.device_id = "123456789";
  c.device_secret = "s3cret-value";
  return c;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class CredentialsFile : public testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = std::filesystem::path(dir.path()) / "credentials.json";
  // The fixed name earlier versions wrote through: a file left there is nobody's business now.
  std::filesystem::path old_tmp = std::filesystem::path(dir.path()) / "credentials.json.tmp";

  // The names in the folder besides the record itself: what a save left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path() != path) names.push_back(entry.path().filename().string());
    return names;
  }
};

// --- reading -------------------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::string text;
  std::optional<Credentials> expected;
  const char* warning;          // nullptr: no log line at all
  const char* err_contains = "";  // text the WARN's err field must contain
};

class LoadTable : public CredentialsFile, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, ReadsOrRefusesAsTheFormatSays) {
  const auto& c = GetParam();
  write_file(path, c.text);
  LogCapture logs;
  auto loaded = config::load_credentials(path);
  EXPECT_EQ(loaded, c.expected);
  auto events = logs.events();
  if (c.warning == nullptr) {
    EXPECT_TRUE(events.empty()) << events.front().message;
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, common::logging::Level::Warn);
    EXPECT_EQ(events[0].target, "velkarion_connect_agent::config");
    EXPECT_EQ(events[0].message, c.warning);
    if (c.warning == std::string(kUnreadable)) {
      ASSERT_EQ(events[0].fields.size(), 1u);
      EXPECT_EQ(events[0].fields[0].name, "err");
      EXPECT_NE(events[0].fields[0].value.find(c.err_contains), std::string::npos) << events[0].fields[0].value;
      // The secret never reaches the log, whatever the parser says about the text.
      EXPECT_EQ(events[0].fields[0].value.find("hunter2"), std::string::npos) << events[0].fields[0].value;
    } else {
      EXPECT_TRUE(events[0].fields.empty());
    }
  }
  EXPECT_EQ(read_file(path), c.text) << "reading never changes the file";
}

const std::string kMinimal = R"({"device_id": "123456789", "device_secret": "s3cret-value"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTable,
    testing::Values(
        LoadCase{"full_record",
                 R"({"device_id":"123456789","device_secret":"s3cret-value","unattended_hash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaA","recovery_enabled":true,"recovery_ticket_id":"T-42","recovery_username":"anna"})",
                 full_record(), nullptr},
        LoadCase{"missing_secret_is_unreadable", R"({"device_id": "123456789"})", std::nullopt, kUnreadable,
                 "missing field `device_secret`"},
        LoadCase{"empty_secret_is_incomplete", R"({"device_id": "123456789", "device_secret": ""})", std::nullopt,
                 kIncomplete},
        LoadCase{"empty_id_is_incomplete", R"({"device_id": "", "device_secret": "x"})", std::nullopt, kIncomplete},
        LoadCase{"null_hash_and_missing_recovery_flag",
                 R"({"device_id": "123456789", "device_secret": "s3cret-value", "unattended_hash": null, "recovery_ticket_id": null})",
                 minimal_record(), nullptr},
        LoadCase{"null_recovery_flag_is_unreadable",
                 R"({"device_id": "1", "device_secret": "hunter2", "recovery_enabled": null})", std::nullopt,
                 kUnreadable, "recovery_enabled"},
        LoadCase{"extra_key_is_ignored",
                 R"({"device_id": "123456789", "extra": [1, {"a": 2}], "device_secret": "s3cret-value"})",
                 minimal_record(), nullptr},
        LoadCase{"surrounding_white_space", " \t\r\n" + kMinimal + "\n\n \t\r\n", minimal_record(), nullptr},
        LoadCase{"second_object_is_unreadable", kMinimal + "\n" + kMinimal, std::nullopt, kUnreadable},
        LoadCase{"byte_order_mark_is_unreadable", "\xEF\xBB\xBF" + kMinimal, std::nullopt, kUnreadable},
        LoadCase{"duplicate_key_is_unreadable",
                 R"({"device_id": "1", "device_secret": "hunter2", "device_id": "2"})", std::nullopt, kUnreadable,
                 "duplicate field `device_id`"},
        LoadCase{"wrong_type_is_unreadable", R"({"device_id": 123456789, "device_secret": "hunter2"})",
                 std::nullopt, kUnreadable, "device_id"},
        LoadCase{"not_an_object_is_unreadable", R"(["123456789", "hunter2"])", std::nullopt, kUnreadable},
        LoadCase{"malformed_json_does_not_quote_the_secret",
                 R"({"device_id": "1", "device_secret": "hunter2" "x": 1})", std::nullopt, kUnreadable},
        LoadCase{"empty_file_is_unreadable", "", std::nullopt, kUnreadable},
        LoadCase{"invalid_utf8_reads_as_nothing_silently",
                 "{\"device_id\": \"1\xff\", \"device_secret\": \"x\"}", std::nullopt, nullptr}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(CredentialsFile, MissingFileOrFolderInItsPlaceReadsAsNothingSilently) {
  LogCapture logs;
  EXPECT_FALSE(config::load_credentials(path));
  std::filesystem::create_directory(path);
  EXPECT_FALSE(config::load_credentials(path));
  EXPECT_TRUE(logs.events().empty());
}

// --- writing -------------------------------------------------------------------------------------

TEST_F(CredentialsFile, FullRecordHasTheExactEightLineLayout) {
  ASSERT_TRUE(config::save_credentials(full_record(), path));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"device_id\": \"123456789\",\n"
            "  \"device_secret\": \"s3cret-value\",\n"
            "  \"unattended_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaA\",\n"
            "  \"recovery_enabled\": true,\n"
            "  \"recovery_ticket_id\": \"T-42\",\n"
            "  \"recovery_username\": \"anna\"\n"
            "}");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(config::load_credentials(path), full_record());
}

TEST_F(CredentialsFile, NullHashFileSavesWithoutTheKeyAndWithRecoveryFalse) {
  write_file(path, R"({"device_id": "123456789", "device_secret": "s3cret-value", "unattended_hash": null, "old": 1})");
  auto loaded = config::load_credentials(path);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(config::save_credentials(*loaded, path));
  EXPECT_EQ(read_file(path),
            "{\n  \"device_id\": \"123456789\",\n  \"device_secret\": \"s3cret-value\",\n  \"recovery_enabled\": false\n}");
}

TEST_F(CredentialsFile, TextsUseStandardEscapesAndKeepUtf8) {
  Credentials c = minimal_record();
  c.device_secret = "q\"b\\s/\n\t\x01 é漢";
  ASSERT_TRUE(config::save_credentials(c, path));
  EXPECT_NE(read_file(path).find(R"("device_secret": "q\"b\\s/\n\t\u0001 é漢",)"), std::string::npos)
      << read_file(path);
  EXPECT_EQ(config::load_credentials(path), c);
}

TEST_F(CredentialsFile, RecordThatCannotBeEncodedWritesNothing) {
  Credentials c = minimal_record();
  c.device_secret = "hunter2\xff";
  auto saved = config::save_credentials(c, path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "encoding credentials");
  EXPECT_EQ(saved.error().to_string().find("hunter2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CredentialsFile, FileAndTemporaryAreOwnerOnlyWhateverTheUmask) {
  mode_t old_umask = ::umask(0);
  // An older file readable by everyone.
  write_file(path, kMinimal);
  ::chmod(path.c_str(), 0644);
  auto saved = config::save_credentials(full_record(), path);
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(config::load_credentials(path), full_record());
}

TEST_F(CredentialsFile, StaleTemporarySymlinkIsReplacedNotFollowed) {
  std::filesystem::path victim = std::filesystem::path(dir.path()) / "elsewhere.txt";
  write_file(victim, "keep me");
  std::filesystem::create_symlink(victim, old_tmp);
  ASSERT_TRUE(config::save_credentials(minimal_record(), path));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(config::load_credentials(path), minimal_record());
}

// Makes a file immutable (even root cannot rename over it) for the life of the guard.
class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      active_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Immutable() { release(); }
  void release() {
    if (active_) {
      int flags = 0;
      ::ioctl(fd_, FS_IOC_GETFLAGS, &flags);
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      active_ = false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
};

TEST_F(CredentialsFile, FailedRenameKeepsTheOldFileAndTheNextSaveWorks) {
  ASSERT_TRUE(config::save_credentials(minimal_record(), path));
  const std::string before = read_file(path);
  Immutable lock(path);
  if (!lock.active()) GTEST_SKIP() << "cannot set the immutable flag here (needs CAP_LINUX_IMMUTABLE)";

  auto saved = config::save_credentials(full_record(), path);
  ASSERT_FALSE(saved);
  ASSERT_EQ(saved.error().chain().size(), 2u);
  EXPECT_EQ(saved.error().chain()[0], "replacing " + path.string());
  EXPECT_NE(saved.error().chain()[1].find("os error"), std::string::npos);
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(leftovers().empty()) << "no stray copy of the secret stays behind";

  lock.release();
  ASSERT_TRUE(config::save_credentials(full_record(), path));
  EXPECT_EQ(config::load_credentials(path), full_record());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CredentialsFile, RenameOntoAFolderFailsAndLeavesNoTemporary) {
  // Works without privileges: renaming a file over a non-empty folder always fails.
  std::filesystem::create_directories(path / "inside");
  auto saved = config::save_credentials(full_record(), path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "replacing " + path.string());
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
  EXPECT_TRUE(leftovers().empty());
}

// Lowers the largest file this process may write, so a write fails part-way (EFBIG, not a signal).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  struct rlimit old_ {};
  void (*old_signal_)(int);
};

TEST_F(CredentialsFile, AWriteThatBreaksOffReportsItsFileRemovesItAndKeepsTheTarget) {
  write_file(path, kMinimal);
  common::Status saved;
  {
    FileSizeLimit limit(16);
    saved = config::save_credentials(full_record(), path);
  }
  ASSERT_FALSE(saved);
  ASSERT_EQ(saved.error().chain().size(), 2u);
  const std::string prefix = "writing " + (std::filesystem::path(dir.path()) / "credentials.json.").string();
  EXPECT_EQ(saved.error().message().rfind(prefix, 0), 0u) << saved.error().message();
  EXPECT_TRUE(saved.error().message().ends_with(".tmp")) << saved.error().message();
  EXPECT_EQ(read_file(path), kMinimal);
  EXPECT_TRUE(leftovers().empty()) << "the half-written temporary is removed";
}

// Two savers (the agent and "--set-password", say) and a reader at once: every save succeeds, and
// every read finds one whole record or the other, never a file that does not decode.
TEST_F(CredentialsFile, ConcurrentSaversNeverSpoilEachOtherOrAReader) {
  Credentials first = full_record();
  Credentials second = minimal_record();
  second.device_id = "987654321";
  ASSERT_TRUE(config::save_credentials(first, path));
  LogCapture logs;

  std::atomic<bool> stop{false};
  std::atomic<int> failed_saves{0}, saves{0}, bad_reads{0}, reads{0};
  std::string first_failure;
  std::mutex failure_mutex;
  auto saver = [&](const Credentials& record) {
    while (!stop) {
      auto saved = config::save_credentials(record, path);
      ++saves;
      if (!saved) {
        if (failed_saves++ == 0) {
          std::lock_guard lock(failure_mutex);
          first_failure = saved.error().to_string();
        }
      }
    }
  };
  std::thread a(saver, first), b(saver, second);
  std::thread reader([&] {
    while (!stop) {
      auto read = config::read_credentials(path);
      ++reads;
      if (!read || !*read || (**read != first && **read != second)) ++bad_reads;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  a.join();
  b.join();
  reader.join();

  EXPECT_GT(saves.load(), 100);
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(failed_saves.load(), 0) << "of " << saves.load() << "; first: " << first_failure;
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load();
  EXPECT_TRUE(logs.events().empty()) << logs.events().front().message;
  EXPECT_TRUE(leftovers().empty());
}

// --- the path ------------------------------------------------------------------------------------

TEST(CredentialsPath, CreatesTheConfigFolderWithItsParents) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  config::ProjectDirs dirs{root / "a" / "b" / "config", root / "a" / "b" / "data"};
  auto path = config::credentials_path_in(dirs);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dirs.config_dir / "credentials.json");
  EXPECT_TRUE(std::filesystem::is_directory(dirs.config_dir));
  EXPECT_FALSE(std::filesystem::exists(dirs.data_dir)) << "only the configuration folder is made";
  EXPECT_TRUE(config::credentials_path_in(dirs)) << "an existing folder is no failure";
}

TEST(CredentialsPath, ReportsAMissingFolderSetAndAFolderThatCannotBeMade) {
  auto none = config::credentials_path_in(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "could not determine a config directory for this platform");

  TempDir dir;
  const std::filesystem::path root = dir.path();
  write_file(root / "blocker", "a file where a folder should be");
  config::ProjectDirs dirs{root / "blocker" / "config", root / "data"};
  auto blocked = config::credentials_path_in(dirs);
  ASSERT_FALSE(blocked);
  ASSERT_EQ(blocked.error().chain().size(), 2u);
  EXPECT_EQ(blocked.error().message(), "creating config directory " + dirs.config_dir.string());
}

}  // namespace
