#include <gtest/gtest.h>

#include <fstream>

#include "remediate/catalog.h"
#include "remediate/windows_actions.h"
#include "support/fake_tools.h"

using namespace remediate;
namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::system_clock;

namespace {

struct Stub final : CatalogAction {
  explicit Stub(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  common::Result<ActionPlan> describe() override { return ActionPlan{}; }
  common::Result<void> apply() override { return {}; }
  common::Result<std::string> verify() override { return std::string(); }
  std::string id_;
};

// Well after any crash dump this machine may really hold.
const system_clock::time_point kDumpTime = system_clock::time_point(std::chrono::seconds(4'102'444'800));  // 2100

Clock at(system_clock::time_point t) {
  return [t] { return t; };
}

}  // namespace

TEST(Catalog, EachKindBuildsItsAction) {
  struct Case {
    const char* json;
    const char* id;
  } cases[] = {
      {R"({"kind":"restart_service","name":"a","display_name":"A"})", "windows.restart_service"},
      {R"({"kind":"clear_temp_files"})", "disk.clear_temp_files"},
      {R"({"kind":"flush_dns"})", "network.flush_dns"},
      {R"({"kind":"end_process","pid":"1","name":"x"})", "process.end_crash_looping"},
      {R"({"kind":"system_file_repair"})", "windows.system_file_repair"},
      {R"({"kind":"reset_app_compatibility","exe_path":"C:\\x.exe"})", "windows.reset_app_compatibility"},
      {R"({"kind":"android_clear_app_data","package":"a.b","app_label":"B"})", "android.clear_app_data"},
      {R"({"kind":"android_force_stop_app","package":"a.b","app_label":"B"})", "android.force_stop_app"},
      {R"({"kind":"android_toggle_airplane_mode","enable":false})", "android.toggle_airplane_mode"},
      {R"({"kind":"android_uninstall_app","package":"a.b","app_label":"B"})", "android.uninstall_app"},
  };
  for (const auto& c : cases) {
    auto kind = parse_kind(c.json);
    ASSERT_TRUE(kind) << c.json;
    auto action = actions::build_action(*kind);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->id(), c.id);
  }

  // The temporary folder is the one reported when the action was built.
  test_support::ScopedEnv env;
  env.set("TMPDIR", "/srv/scratch-one");
  auto action = actions::build_action(ClearTempFiles{});
  env.set("TMPDIR", "/srv/scratch-two");
  auto* temp = dynamic_cast<actions::ClearTempFilesAction*>(action.get());
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->folder(), fs::path("/srv/scratch-one"));
}

TEST(Catalog, CompletionSetsRebootRollbackAndCaution) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("LOCALAPPDATA", dir.path());  // no crash dumps there
  const auto now = at(kDumpTime);

  struct Case {
    const char* id;
    std::vector<Touch> touches;
    bool reboot;
    bool rollback;
  } cases[] = {
      {"network.flush_dns", {}, false, true},
      {"windows.system_file_repair", {}, true, true},
      {"windows.system_file_repair ", {}, false, true},
      {"Windows.System_File_Repair", {}, false, true},
      {"disk.clear_temp_files", {FileTouch{"a"}, RegistryKeyTouch{"K"}, FileTouch{"b"}}, false, true},
      {"disk.clear_temp_files", {FileTouch{"a"}, ServiceTouch{"s"}, FileTouch{"b"}}, false, false},
      {"x", {FileTouch{"a"}, ProcessTouch{"p", 1}}, false, false},
      {"x", {AndroidAppTouch{"a.b"}, RegistryKeyTouch{"K"}}, false, false},
  };
  for (const auto& c : cases) {
    Stub action(c.id);
    ActionPlan plan;
    plan.touches = c.touches;
    plan.caution = "describe's own warning";
    plan.reboot_required = !c.reboot;
    plan.rollback_available = !c.rollback;
    complete_plan(action, plan, now);
    EXPECT_EQ(plan.reboot_required, c.reboot) << c.id;
    EXPECT_EQ(plan.rollback_available, c.rollback) << c.id;
    EXPECT_FALSE(plan.caution.has_value()) << c.id;
    EXPECT_EQ(compact(plan_json(plan)).find("caution"), std::string::npos);
  }
}

TEST(Catalog, RecentCrashNoteLooksBackFifteenMinutes) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("LOCALAPPDATA", dir.path());
  fs::create_directories(fs::path(dir.path()) / "CrashDumps");
  fs::path dump = fs::path(dir.path()) / "CrashDumps" / "app.exe.4242.dmp";
  std::ofstream(dump) << "MDMP";
  fs::last_write_time(dump, std::chrono::file_clock::from_sys(kDumpTime));

  const std::string note =
      "Note: this machine produced a crash dump within the last 15 minutes. It may still be unstable.";
  EXPECT_EQ(recent_crash_note(at(kDumpTime + minutes(14))), note);
  EXPECT_EQ(recent_crash_note(at(kDumpTime + minutes(15))), note);
  EXPECT_EQ(recent_crash_note(at(kDumpTime + minutes(16))), std::nullopt);
  // A clock reading within 15 minutes of its origin gives no note.
  EXPECT_EQ(recent_crash_note(at(system_clock::time_point(minutes(14)))), std::nullopt);

  Stub action("network.flush_dns");
  ActionPlan plan;
  complete_plan(action, plan, at(kDumpTime + minutes(1)));
  EXPECT_EQ(plan.caution, note);
}
