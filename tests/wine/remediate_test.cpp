// The quarantine's purge and the temporary-files repair over names that are not valid UTF-16.
#include "wine/wine_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/wide.h"
#include "remediate/executor.h"
#include "remediate/purge.h"
#include "remediate/quarantine.h"
#include "remediate/runner.h"
#include "remediate/windows_actions.h"
#include "wine/wine_support.h"

namespace wine_tests {

namespace {

using namespace std::chrono_literals;

// The size is compared first because the subtraction is unsigned: a text shorter than the tail
// would wrap to a huge offset, and compare would throw. With "10_a.tmp" and ".tmp" the comparison
// starts at 8 - 4 = 4.
bool ends_with(const std::wstring& text, std::wstring_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Wine cannot hold a name that is not valid UTF-16 (CreateFileW refuses it); the names here are
// outside every ANSI code page instead, and PathText covers the unpaired surrogate.
TEST(QuarantinePurge, RemovesStaleEntriesNamedOutsideAsciiAndKeepsTheRest) {
  ScratchFolder quarantine;
  const auto& q = quarantine.path();
  const std::wstring unicode(kUnicodeWide);
  // The number before the underscore is a time in nanoseconds since 1970, so 100 and 300 lie
  // decades in the past.
  const std::wstring stale = L"100_" + unicode + L".txt";
  write_file(q / stale, "stale");
  // A stale folder with a file in it, so the purge has to remove a whole tree and not just an
  // empty folder.
  ASSERT_TRUE(CreateDirectoryW((q / (L"300_" + unicode)).c_str(), nullptr));
  write_file(q / (L"300_" + unicode) / unicode, "stale inside");
  const auto now = std::chrono::system_clock::now();
  // One hour before the same instant that is passed to the purge, so the entry's age does not
  // depend on how long the test takes.
  const auto recent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now - 1h).time_since_epoch()).count();
  const std::wstring recent = std::to_wstring(recent_ns) + L"_" + unicode;
  write_file(q / recent, "recent");
  // With no number in front there is no age to judge by, and such an entry must be kept.
  write_file(q / unicode, "no time stamp");

  auto removed = remediate::purge_stale_entries(q, now);

  ASSERT_TRUE(removed) << removed.error().to_string();
  // The folder is reported as one entry; the file inside it is not listed.
  std::vector<std::string> expected = {common::to_utf8((q / stale).native()),
                                       common::to_utf8((q / (L"300_" + unicode)).native())};
  // Both lists are sorted because the order in which a folder is read is not part of what is
  // tested.
  std::sort(removed->begin(), removed->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*removed, expected);
  auto left = listed_names(q);
  std::sort(left.begin(), left.end());
  std::vector<std::wstring> expected_left = {unicode, recent};
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(left, expected_left);
}

TEST(ClearTempFiles, EntriesNamedOutsideAsciiMoveIntoTheQuarantineUnderTheirOwnNames) {
  ScratchFolder temp;
  ScratchFolder no_tools;  // PowerShell is not there: the restore point is skipped at once
  remediate::test_hooks::set_windows_tool_folder(no_tools.path());
  const std::wstring unicode(kUnicodeWide);
  write_file(temp.path() / (unicode + L".tmp"), "file bytes");
  ASSERT_TRUE(CreateDirectoryW((temp.path() / unicode).c_str(), nullptr));
  write_file(temp.path() / unicode / L"inner.tmp", "inner bytes");
  ScratchFolder audit_folder;
  auto audit = remediate::audit::AuditLog::open(audit_folder.path() / L"audit.jsonl");
  ASSERT_TRUE(audit);

  remediate::actions::ClearTempFilesAction action(temp.path(), remediate::actions::UnsafeFolders{});
  auto plan = action.describe();
  ASSERT_TRUE(plan) << plan.error().to_string();
  // Two touches, the file and the folder: "inner.tmp" goes along with its folder and is not
  // counted.
  ASSERT_EQ(plan->touches.size(), 2u);
  // The first star on the audit log unwraps the result, the second follows the pointer inside it.
  const auto outcome = remediate::execute_with_safeguards(action, *plan, **audit);
  // Cleared before the checks on the outcome, so that one failing fatally can't leave the empty
  // tool folder set for later tests.
  remediate::test_hooks::set_windows_tool_folder(std::nullopt);

  EXPECT_TRUE(outcome.succeeded) << outcome.detail;
  EXPECT_EQ(outcome.detail, "0 item(s) now remain in the temp folder");
  EXPECT_TRUE(listed_names(temp.path()).empty());
  auto folder = remediate::quarantine_dir();
  ASSERT_TRUE(folder);
  ASSERT_EQ(outcome.backups.size(), 2u);
  std::vector<std::wstring> moved;
  for (const auto& entry : outcome.backups) {
    const auto path = common::path_from_utf8(entry);
    // Each entry must lie directly in the quarantine folder, not in a subfolder of it.
    EXPECT_EQ(path.parent_path(), *folder) << entry;
    moved.push_back(path.filename().native());
  }
  // Finds a moved entry by the end of its name, since the prefix put before it is not known here.
  // The underscore in the tail shows that the original name follows whole, and the ".tmp" keeps
  // the file and the folder apart.
  auto named = [&](std::wstring_view tail) {
    return std::find_if(moved.begin(), moved.end(), [&](const auto& n) { return ends_with(n, tail); });
  };
  ASSERT_NE(named(L"_" + unicode + L".tmp"), moved.end());
  EXPECT_EQ(read_file(*folder / *named(L"_" + unicode + L".tmp")), "file bytes");
  ASSERT_NE(named(L"_" + unicode), moved.end());
  // Reading the inner file through the moved folder shows that the contents came along.
  EXPECT_EQ(read_file(*folder / *named(L"_" + unicode) / L"inner.tmp"), "inner bytes");
}

}  // namespace wine_tests
