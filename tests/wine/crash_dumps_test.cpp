// The crash dump listing over names that have no text form, and its per-user folder outside ASCII.
#include "wine/wine_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "devices/windows_events.h"
#include "wine/wine_support.h"

namespace wine_tests {

namespace we = devices::windows_events;

// The folder that was never made comes first in the list, so it must be passed over without
// costing the dumps of the folder after it. The .txt file shares its stem with a real dump, which
// shows that the extension decides.
TEST(CrashDumps, DumpsNamedOutsideAsciiAreListedWithTheirOwnPaths) {
  ScratchFolder dumps;
  const std::wstring unicode(kUnicodeWide);
  write_file(dumps.path() / L"Mini-01.dmp", "12345");
  write_file(dumps.path() / (unicode + L".dmp"), "123");
  write_file(dumps.path() / (unicode + L".txt"), "not a dump");

  auto listed = we::list_crash_dumps({dumps.path() / L"missing", dumps.path()});

  // Paths are compared as wide strings, so no conversion to text can hide a difference.
  std::vector<std::pair<std::wstring, std::uint64_t>> got;
  for (const auto& d : listed) got.emplace_back(d.path.native(), d.size);
  // Both sides are sorted, so the order of the listing does not matter. The sizes are content
  // lengths: "12345" gives 5.
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::wstring, std::uint64_t>> expected = {{(dumps.path() / L"Mini-01.dmp").native(), 5},
                                                                  {(dumps.path() / (unicode + L".dmp")).native(), 3}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST(CrashDumps, ThePerUserFolderIsUnderLocalAppDataAsTheSystemSpellsIt) {
  ScratchFolder scratch;
  const auto local = scratch.path() / std::wstring(kUnicodeWide);
  set_env(L"LOCALAPPDATA", local.c_str());
  auto folders = we::crash_dump_folders();
  // Stops the test here on a wrong count, before folders[1] is read.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1].native(), (local / L"CrashDumps").native());
}

}  // namespace wine_tests
