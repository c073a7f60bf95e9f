// The log folder and the owner-only credentials file in folders whose names are outside ASCII.
#include "wine/wine_support.h"

#include <gtest/gtest.h>

#include "common/wide.h"
#include "config/credentials.h"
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

}  // namespace wine_tests
