/*
 * Tests the clean-up of the quarantine folder. An entry's age is read from the nanosecond prefix
 * of its name, not from its file times, so the tests create entries with chosen prefixes and pass
 * in a fixed "now". Entries whose names give no usable timestamp are left in place, and links are
 * removed without touching their targets.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "remediate/purge.h"
#include "remediate/quarantine.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {
const auto kNow = system_clock::time_point(seconds(1'800'000'000));
// Builds the prefix of an entry quarantined the given time before kNow. A negative age gives a
// time in the future.
std::string ns_ago(seconds age) {
  return std::to_string(duration_cast<nanoseconds>((kNow - age).time_since_epoch()).count());
}
void touch(const fs::path& p) { std::ofstream(p) << "backup"; }
}  // namespace

TEST(QuarantineTimestamp, NamesTable) {
  // The timestamp is whatever stands before the first underscore, or the whole name if there is
  // none. It needs at least one digit, may start with a plus but not a minus, and has to fit 128
  // bits.
  struct Case {
    const char* name;
    bool parses;
  } cases[] = {
      {"1700000000000000000_notes.txt", true}, {"+17_x", true},  {"17", true},
      {"_17", false},                          {"-17_x", false}, {"+_x", false},
      {"12a_x", false},                        {"copied by hand.txt", false},
      {"340282366920938463463374607431768211455_max", true},   // 2^128 - 1
      {"340282366920938463463374607431768211456_over", false},  // 2^128
  };
  for (const auto& c : cases) EXPECT_EQ(remediate::quarantine_timestamp(c.name).has_value(), c.parses) << c.name;
}

TEST(QuarantinePurge, RemovesOnlyEntriesOlderThanFourteenDays) {
  test_support::TempDir dir;
  fs::path q = dir.path();
  const seconds day(86400);
  touch(q / (ns_ago(15 * day) + "_old.txt"));
  touch(q / (ns_ago(15 * day) + "_HKCU_Software_X.reg"));
  // The plus sign is accepted by the timestamp reader, so this entry ages like the unsigned ones.
  touch(q / ("+" + ns_ago(15 * day) + "_signed.txt"));
  touch(q / ns_ago(20 * day));  // all digits, no "_"
  // A quarantined folder goes with everything inside it, yet counts as one removed entry.
  fs::create_directories(q / (ns_ago(30 * day) + "_Temp") / "sub" / "deeper");
  touch(q / (ns_ago(30 * day) + "_Temp") / "sub" / "deeper" / "f.tmp");
  touch(q / (ns_ago(13 * day) + "_recent.txt"));
  // An age equal to the retention is not yet too old; only entries beyond it are removed.
  touch(q / (ns_ago(remediate::kQuarantineRetention) + "_exactly_cutoff.txt"));
  touch(q / (ns_ago(-day) + "_future.txt"));
  touch(q / "_underscore.txt");
  touch(q / "-5_negative.txt");
  // These 42 digits exceed 128 bits. The value must be rejected, because one that wrapped around
  // could look like an old timestamp.
  touch(q / "999999999999999999999999999999999999999999_huge.txt");

  test_support::LogCapture logs;
  auto removed = remediate::purge_stale_entries(q, kNow);
  ASSERT_TRUE(removed) << removed.error().to_string();
  // Removed are the two plain 15-day entries, the signed one, the one of digits only and the
  // folder. The recent, cutoff and future entries stay, as do the three without a usable
  // timestamp.
  EXPECT_EQ(removed->size(), 5u);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(q)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left.size(), 6u);
  for (const auto& name : left) EXPECT_EQ(name.find("_old"), std::string::npos) << name;
  // Names that do not parse are passed over silently, so files placed here by hand cause no log
  // noise.
  EXPECT_EQ(logs.lines().size(), 0u);
}

TEST(QuarantinePurge, AnEntryWhoseNameIsNotUnicodeStaysAndTheSweepGoesOn) {
  test_support::TempDir dir;
  fs::path q = dir.path();
  const seconds day(86400);
  // The prefix alone would make this entry stale, so only the invalid byte 0xFF in its name can be
  // the reason it stays.
  const std::string odd = ns_ago(20 * day) + "_bad\xff.txt";
  touch(q / odd);
  touch(q / (ns_ago(20 * day) + "_old.txt"));

  test_support::LogCapture logs;
  auto removed = remediate::purge_stale_entries(q, kNow);

  ASSERT_TRUE(removed) << removed.error().to_string();
  // The other stale entry is still removed, so the odd name is skipped without ending the sweep.
  EXPECT_EQ(*removed, std::vector<std::string>{(q / (ns_ago(20 * day) + "_old.txt")).string()});
  EXPECT_TRUE(fs::exists(q / odd));
  auto skipped = logs.with_message("skipping a quarantine entry whose name is not valid Unicode");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, common::logging::Level::Debug);
  // The log shows U+FFFD in place of the bad byte, while the name on disk remains as it was.
  EXPECT_EQ(skipped[0].field("path"), (q / (ns_ago(20 * day) + "_bad\xEF\xBF\xBD.txt")).string());
}

TEST(QuarantinePurge, NeverFollowsALinkOutOfTheQuarantine) {
  test_support::TempDir dir;
  fs::path q = fs::path(dir.path()) / "quarantine";
  fs::path outside = fs::path(dir.path()) / "precious";
  fs::create_directories(q);
  fs::create_directories(outside / "docs");
  touch(outside / "docs" / "keep.txt");
  const seconds old(30 * 86400);
  // A stale link straight to the folder, and a stale quarantined folder holding a link to it.
  fs::create_directory_symlink(outside, q / (ns_ago(old) + "_link"));
  // The inner link tests the recursive removal: descending through it would delete keep.txt
  // outside the quarantine.
  fs::create_directories(q / (ns_ago(old) + "_dir"));
  fs::create_directory_symlink(outside / "docs", q / (ns_ago(old) + "_dir") / "inner_link");
  auto removed = remediate::purge_stale_entries(q, kNow);
  ASSERT_TRUE(removed);
  // Two entries at the top level; the inner link goes with its folder and is not counted
  // separately.
  EXPECT_EQ(removed->size(), 2u);
  EXPECT_TRUE(fs::exists(outside / "docs" / "keep.txt"));
  EXPECT_TRUE(fs::is_empty(q));
}

TEST(QuarantinePurge, FolderProblemsAreTold) {
  test_support::TempDir dir;
  auto missing = remediate::purge_stale_entries(fs::path(dir.path()) / "absent", kNow);
  ASSERT_FALSE(missing);
  // A folder that does not exist is an error and not an empty result, and the message names the
  // path.
  EXPECT_EQ(missing.error().message(), "reading " + dir.path() + "/absent");
  EXPECT_EQ(remediate::quarantine_dir_in(std::nullopt).error().message(),
            "could not determine a data directory for this machine");
  // Neither "data" nor "quarantine" exists yet, so the call has to create both levels.
  auto made = remediate::quarantine_dir_in(fs::path(dir.path()) / "data");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(fs::path(dir.path()) / "data" / "quarantine"));
}
