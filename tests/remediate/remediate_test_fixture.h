// What the executor and channel tests share: a data folder of the test's own (the quarantine and the
// audit file live there), Windows tools answered by recording scripts, and an action whose apply and
// verify are scripted.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/dirs.h"
#include "remediate/catalog.h"
#include "remediate/runner.h"
#include "support/fake_tools.h"

namespace remediate_test {

namespace fs = std::filesystem;

// The XDG homes (the data folder lies under the roaming one) in a temporary folder for the test's life.
struct DataHome {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  DataHome() {
    env.set("XDG_CONFIG_HOME", home.path());
    env.set("XDG_DATA_HOME", home.path());
  }
  fs::path data_dir() const { return config::project_dirs()->data_dir; }
  fs::path quarantine() const { return data_dir() / "quarantine"; }
  fs::path audit_file() const { return data_dir() / "remediation-audit.jsonl"; }
  std::vector<nlohmann::json> audit_lines() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(audit_file());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

// Windows tools as scripts that record each argument on a line of its own and the restore-point
// title variable of their environment.
struct FakeWindowsTools : test_support::FakeTools {
  FakeWindowsTools() { remediate::test_hooks::set_windows_tool_folder(fs::path(dir())); }
  ~FakeWindowsTools() { remediate::test_hooks::set_windows_tool_folder(std::nullopt); }
  void add_recording(const std::string& name, const std::string& body) {
    add_script(name, "for a; do printf '%s\\n' \"$a\" >> \"$d/" + name + ".argv\"; done\n" +
                         "printf '%s' \"$VCA_RESTORE_POINT_TITLE\" > \"$d/" + name + ".title\"\n" + body);
  }
  std::vector<std::string> argv_of(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(path(name + ".argv"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string title_of(const std::string& name) const {
    std::ifstream in(path(name + ".title"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool ran(const std::string& name) const { return fs::exists(path(name + ".argv")); }
};

// An action whose plan, apply and verify the test sets.
class ScriptedAction : public remediate::CatalogAction {
 public:
  remediate::ActionPlan plan;
  std::function<common::Status()> on_apply = [] { return common::ok(); };
  std::function<common::Result<std::string>()> on_verify = [] { return std::string("all good"); };
  std::optional<common::Error> describe_error;
  int applied = 0;

  std::string_view id() const override { return "test.scripted"; }
  common::Result<remediate::ActionPlan> describe() override {
    if (describe_error) return *describe_error;
    return plan;
  }
  common::Status apply() override {
    ++applied;
    return on_apply();
  }
  common::Result<std::string> verify() override { return on_verify(); }
};

inline void write_file(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace remediate_test
