/*
 * Checks how the server URL and device name follow from environment variables, and how the config
 * and data folders follow from the user's known folders. The table cases pass in a lookup over a
 * map, so they leave the process environment alone. The later tests go through the real
 * environment and rely on a guard per variable to put the old state back.
 */
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/dirs.h"
#include "config/settings.h"

namespace {

struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string server;
  std::string device_name;
};

class SettingsTable : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTable, FollowsTheEnvironmentRules) {
  const auto& c = GetParam();
  // A missing key gives nullopt, while a key with an empty value gives "". The table needs the
  // difference: an empty COMPUTERNAME still wins over HOSTNAME.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = c.env.find(name);
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  config::Settings s = config::settings_from(lookup);
  EXPECT_EQ(s.server, c.server);
  EXPECT_EQ(s.device_name, c.device_name);
}

const std::string kDefault = config::kDefaultServerUrl;

// The last argument turns each case's name into the test's suffix, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTable,
    testing::Values(
        SettingsCase{"nothing_set", {}, kDefault, "unknown-device"},
        SettingsCase{"empty_server_is_used", {{"VELKARION_SERVER", ""}}, "", "unknown-device"},
        SettingsCase{"server_taken_as_is", {{"VELKARION_SERVER", " ws://127.0.0.1:8080/ws"}}, " ws://127.0.0.1:8080/ws",
                     "unknown-device"},
        SettingsCase{"blank_name_falls_back_to_computername",
                     {{"VELKARION_DEVICE_NAME", " \t "}, {"COMPUTERNAME", "PC-7"}, {"HOSTNAME", "h"}}, kDefault, "PC-7"},
        SettingsCase{"unicode_blank_name_falls_back",
                     {{"VELKARION_DEVICE_NAME", "\u3000\u00a0"}, {"HOSTNAME", "h"}}, kDefault, "h"},
        SettingsCase{"name_keeps_its_blanks", {{"VELKARION_DEVICE_NAME", " desk "}, {"COMPUTERNAME", "PC"}}, kDefault,
                     " desk "},
        SettingsCase{"empty_computername_is_used", {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, kDefault, ""},
        SettingsCase{"hostname_last", {{"HOSTNAME", "box"}}, kDefault, "box"}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied at once, because a later setenv may invalidate the pointer getenv returned. old_
    // stays empty if the variable was unset.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const char* value) { ::setenv(name_, value, 1); }
  void unset() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LoadSettings, VariablesThatAreNotUnicodeCountAsUnset) {
  EnvGuard server("VELKARION_SERVER"), name("VELKARION_DEVICE_NAME"), computer("COMPUTERNAME"), host("HOSTNAME");
  // 0xff occurs nowhere in valid UTF-8. Below, 0xc3 opens a two-byte sequence that 0x28 cannot
  // continue.
  server.set("wss://\xff/ws");
  name.set("\xc3\x28");
  computer.set("\xff");
  host.set("linux-box");
  config::Settings s = config::load_settings();
  EXPECT_EQ(s.server, config::kDefaultServerUrl);
  // The device name and COMPUTERNAME are both skipped, which leaves HOSTNAME.
  EXPECT_EQ(s.device_name, "linux-box");
}

TEST(ProjectDirs, NeedBothKnownFolders) {
  EXPECT_FALSE(config::project_dirs_from({std::nullopt, std::filesystem::path("/l")}));
  EXPECT_FALSE(config::project_dirs_from({std::filesystem::path("/r"), std::nullopt}));
  auto dirs = config::project_dirs_from({std::filesystem::path("/r"), std::filesystem::path("/l")});
  ASSERT_TRUE(dirs);
  // Both results lie under the first folder, yet a missing second one still gives no result.
  EXPECT_EQ(dirs->config_dir, std::filesystem::path("/r/velkarion/velkarion-connect-agent/config"));
  EXPECT_EQ(dirs->data_dir, std::filesystem::path("/r/velkarion/velkarion-connect-agent/data"));
}

TEST(ProjectDirs, LinuxFoldersComeFromXdgOrHome) {
  EnvGuard home("HOME"), xdg_config("XDG_CONFIG_HOME"), xdg_data("XDG_DATA_HOME");
  home.set("/home/u");
  // A relative XDG path is ignored, so the config folder falls back to .config under HOME, while
  // the absolute data path is used as it stands.
  xdg_config.set("relative/ignored");
  xdg_data.set("/data/u");
  auto known = config::known_folders();
  EXPECT_EQ(known.roaming, std::filesystem::path("/home/u/.config"));
  EXPECT_EQ(known.local, std::filesystem::path("/data/u"));

  xdg_config.set("/cfg/u");
  EXPECT_EQ(config::project_dirs()->config_dir, std::filesystem::path("/cfg/u/velkarion/velkarion-connect-agent/config"));

  // Without HOME the data folder cannot be known, so there is no folder set at all.
  home.unset();
  xdg_data.unset();
  EXPECT_FALSE(config::project_dirs());
}

}  // namespace
