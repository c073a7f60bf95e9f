// The log folder and the owner-only credentials file in folders whose names are outside ASCII.
#include "wine/wine_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "common/wide.h"
#include "config/credentials.h"
#include "config/held_credentials.h"
#include "service/log_dir.h"
#include "wine/wine_support.h"

namespace wine_tests {

TEST(LogFolder, IsMadeUnderAProgramDataOutsideAscii) {
  ScratchFolder scratch;
  const auto program_data = scratch.path() / std::wstring(kUnicodeWide);
  auto dir = service::log_dir_under(common::to_utf8(program_data.native()));
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(dir->native(), (program_data / L"Velkarion AI Dunmarle" / L"logs").native());
  EXPECT_TRUE(wine_tests::exists(*dir));
}

TEST(CredentialsFile, RoundTripsInAFolderOutsideAscii) {
  ScratchFolder scratch;
  const auto folder = scratch.path() / std::wstring(kUnicodeWide);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const auto path = folder / L"credentials.json";
  config::Credentials saved;
  saved.device_id = "123456789";
  saved.device_secret = "not-shown";
  saved.recovery_username = std::string(kUnicodeText);
  auto written = config::save_credentials(saved, path);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(config::load_credentials(path), saved);
}

namespace {

config::Credentials numbered(int n) {
  config::Credentials c;
  c.device_id = std::to_string(100000000 + n);
  c.device_secret = "not-shown-" + std::to_string(900 - n % 100);
  return c;
}

}  // namespace

TEST(CredentialsFile, EverySaveIsANewFileOfItsOwn) {
  ScratchFolder scratch;
  const auto path = scratch.path() / L"credentials.json";
  // The fixed name earlier versions wrote through is left alone.
  write_file(scratch.path() / L"credentials.json.tmp", "stale");
  auto first = config::save_credentials_stamped(numbered(1), path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(config::stamp_of_file(path), *first) << "the stamp taken before the rename is the record's";
  auto second = config::save_credentials_stamped(numbered(2), path);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(first->size, second->size);
  EXPECT_EQ(first->volume, second->volume);
  EXPECT_NE(first->file, second->file) << "a record of the same size is told apart by its file index";
  EXPECT_EQ(config::stamp_of_file(path), *second);
  EXPECT_EQ(config::stamp_of_file(scratch.path() / L"missing.json"), std::nullopt);

  auto names = listed_names(scratch.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"credentials.json", L"credentials.json.tmp"}));
  EXPECT_EQ(read_file(scratch.path() / L"credentials.json.tmp"), "stale");
}

TEST(CredentialsFile, AFailedRenameLeavesNoTemporary) {
  ScratchFolder scratch;
  const auto path = scratch.path() / L"credentials.json";
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  write_file(path / L"inside", "x");
  auto saved = config::save_credentials(numbered(1), path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "replacing " + common::path_utf8_lossy(path));
  EXPECT_EQ(listed_names(scratch.path()), std::vector<std::wstring>{L"credentials.json"});
}

TEST(CredentialsFile, TheHeldCopySeesAnotherSaveRightAfterItsOwn) {
  ScratchFolder scratch;
  const auto path = scratch.path() / L"credentials.json";
  config::HeldCredentials held(path);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(held.save(numbered(round)));
    ASSERT_TRUE(config::save_credentials(numbered(round + 1000), path));
    ASSERT_EQ(held.current(), numbered(round + 1000)) << "round " << round;
  }
}

// Windows refuses to rename over a file that someone has open without delete sharing, so a reader of
// the record must never make another process's save fail.
TEST(CredentialsFile, SaversAndAReaderAtOnceNeverFailOrSeeAHalfFile) {
  ScratchFolder scratch;
  const auto path = scratch.path() / L"credentials.json";
  ASSERT_TRUE(config::save_credentials(numbered(1), path));
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0}, failed_saves{0}, reads{0}, bad_reads{0};
  std::mutex first_mutex;
  std::string first_failure;
  auto saver = [&](int n) {
    while (!stop) {
      auto saved = config::save_credentials(numbered(n), path);
      ++saves;
      if (!saved && failed_saves++ == 0) {
        std::lock_guard lock(first_mutex);
        first_failure = saved.error().to_string();
      }
    }
  };
  std::thread a(saver, 1), b(saver, 2);
  std::thread reader([&] {
    while (!stop) {
      auto read = config::read_credentials(path);
      ++reads;
      if (!read || !*read || (**read != numbered(1) && **read != numbered(2))) ++bad_reads;
    }
  });
  // Two seconds at least, and on until each side has had many turns, however slowly a loaded machine
  // runs them.
  const auto started = std::chrono::steady_clock::now();
  const auto enough = [&] { return saves > 40 && reads > 40; };
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(2) ||
         (!enough() && std::chrono::steady_clock::now() - started < std::chrono::seconds(120)))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  a.join();
  b.join();
  reader.join();
  EXPECT_GT(saves.load(), 20);
  EXPECT_GT(reads.load(), 20);
  EXPECT_EQ(failed_saves.load(), 0) << "of " << saves.load() << "; first: " << first_failure;
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load();
}

// Windows refuses to replace a read-only file, and no wait changes that: the save fails at once with
// the system's error, where a reader holding the record open is waited for (while the credentials lock
// is held, that wait would stall every other save). wine replaces a read-only file that nobody has
// open, so here a reader also holds it open, which makes wine refuse the move as Windows does.
TEST(CredentialsFile, AReadOnlyRecordIsRefusedAtOnce) {
  ScratchFolder scratch;
  const auto path = scratch.path() / L"credentials.json";
  ASSERT_TRUE(config::save_credentials(numbered(1), path));
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  const auto start = std::chrono::steady_clock::now();
  auto saved = config::save_credentials(numbered(2), path);
  const auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(reader);
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  std::printf("the save of a read-only record failed after %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "replacing " + common::path_utf8_lossy(path) + ": " + common::os_error_text(ERROR_ACCESS_DENIED));
  // The wait for a reader gives up after 10 s; a refusal at once takes milliseconds.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(config::load_credentials(path), numbered(1));
  EXPECT_EQ(listed_names(scratch.path()), std::vector<std::wstring>{L"credentials.json"});
}

TEST(CredentialsFile, AnUnreadablePathIsNamedWhateverItsCharacters) {
  ScratchFolder scratch;
  struct Case {
    std::wstring name;
    std::string shown;
  };
  const Case cases[] = {
      {std::wstring(kUnicodeWide), std::string(kUnicodeText)},
      {lone_surrogate_name(L"bad", L"name"), "bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // A folder where the file should be: there, but not readable as a file.
    const auto path = scratch.path() / c.name;
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
      // wine keeps names as UTF-8 on its Unix file system, where a lone surrogate has no form.
      ASSERT_FALSE(common::is_valid_utf16(c.name)) << "CreateDirectoryW failed with " << GetLastError();
      continue;
    }
    auto read = config::read_credentials(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "reading " + common::path_utf8_lossy(path));
    EXPECT_NE(read.error().message().find(c.shown), std::string::npos) << c.shown;
  }
}

}  // namespace wine_tests
