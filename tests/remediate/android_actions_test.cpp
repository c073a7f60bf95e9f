#include <gtest/gtest.h>

#include <fstream>

#include "fake_adb.h"
#include "remediate/android_actions.h"
#include "remediate/runner.h"
#include "support/fake_tools.h"

using namespace remediate;
using namespace remediate::actions;
using remediate_test::add_fake_adb;
using test_support::FakeTools;

namespace {

template <typename T>
std::string outcome(const common::Result<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  if constexpr (std::is_same_v<T, void>) {
    return "ok";
  } else {
    return *r;
  }
}

std::string plan_text(CatalogAction& action) {
  auto plan = action.describe();
  return plan ? compact(plan_json(*plan)) : "error: " + plan.error().to_string();
}

// adb is found only where the test puts it: PATH holds just the fakes folder and the SDK variables are
// cleared.
struct Phone {
  FakeTools tools;
  test_support::ScopedEnv env;
  explicit Phone(const std::string& devices = "List of devices attached\nSER1\tdevice\n", const std::string& before = "") {
    for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "ANDROID_HOME", "ANDROID_SDK_ROOT"}) env.set(v, std::nullopt);
    env.set("PATH", tools.dir());
    add_fake_adb(tools, devices, before);
  }
  void answer(const std::string& command, const std::map<std::string, std::string>& answers) {
    tools.add(command, answers);
  }
};

struct AdbLimit {
  explicit AdbLimit(std::chrono::milliseconds limit) { test_hooks::set_adb_limit(limit); }
  ~AdbLimit() { test_hooks::set_adb_limit(kAdbLimit); }
};

}  // namespace

TEST(AndroidActions, DescribeNeedsNoAdbButEveryApplyAndVerifyDoes) {
  FakeTools empty;
  test_support::ScopedEnv env;
  for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "ANDROID_HOME", "ANDROID_SDK_ROOT"}) env.set(v, std::nullopt);
  env.set("PATH", empty.dir());

  AndroidClearAppDataAction clear("com.example.maps", "Maps");
  AndroidForceStopAppAction stop("com.example.maps", "Maps");
  AndroidToggleAirplaneModeAction on(true);
  AndroidToggleAirplaneModeAction off(false);
  AndroidUninstallAppAction uninstall("com.example.maps", "Maps");
  struct Case {
    CatalogAction* action;
    const char* plan;
  } cases[] = {
      {&clear,
       R"({"title":"Clear Maps data","description":"Clears Maps's stored data and cache — the standard fix for an app )"
       R"(that is frozen, stuck, or behaving as if its own state is corrupted. This signs the app out and resets its )"
       R"(settings; anything not backed up to the app's own account will need to be set up again.","risk":"medium",)"
       R"("touches":[{"kind":"android_app","package":"com.example.maps"}],"reboot_required":false,)"
       R"("rollback_available":false})"},
      {&stop,
       R"({"title":"Force-stop Maps","description":"Stops Maps if it is frozen or stuck. Nothing is deleted; the app )"
       R"(simply relaunches fresh the next time it is opened.","risk":"low","touches":[{"kind":"android_app",)"
       R"("package":"com.example.maps"}],"reboot_required":false,"rollback_available":false})"},
      {&on,
       R"({"title":"Turn on airplane mode","description":"Turn on airplane mode — a full connectivity reset (WiFi, )"
       R"(mobile data, Bluetooth), the fastest fix when nothing on the device is connecting. All radios return to )"
       R"(their previous state once this action completes.","risk":"medium","touches":[],"reboot_required":false,)"
       R"("rollback_available":false})"},
      {&off, nullptr},
      {&uninstall,
       R"({"title":"Uninstall Maps","description":"Removes Maps entirely, along with its data. This is the right fix )"
       R"(for malware, fake/lookalike apps, or bloatware causing problems — but it cannot be undone from here; )"
       R"(reinstalling means getting it again from the store.","risk":"high","touches":[{"kind":"android_app",)"
       R"("package":"com.example.maps"}],"reboot_required":false,"rollback_available":false})"},
  };
  const std::string missing = "error: adb was not found on this machine — install Android platform-tools first";
  for (const auto& c : cases) {
    if (c.plan) {
      EXPECT_EQ(plan_text(*c.action), c.plan);
    }
    EXPECT_EQ(outcome(c.action->apply()), missing) << c.action->id();
    EXPECT_EQ(outcome(c.action->verify()), missing) << c.action->id();
  }
  EXPECT_EQ(off.describe()->title, "Turn off airplane mode");
}

TEST(AndroidActions, RefusesPackagesThatAreNotPackageNamesBeforeAdbRuns) {
  Phone phone;
  for (const char* package : {"-k", "com.x;reboot", "com.x y", ""}) {
    const std::string refusal = fmt::format("error: {} is not an Android package name", package);
    AndroidClearAppDataAction clear(package, "X");
    AndroidForceStopAppAction stop(package, "X");
    AndroidUninstallAppAction uninstall(package, "X");
    for (CatalogAction* a : std::initializer_list<CatalogAction*>{&clear, &stop, &uninstall}) {
      EXPECT_EQ(plan_text(*a), refusal) << a->id();
      EXPECT_EQ(outcome(a->apply()), refusal) << a->id();
      EXPECT_EQ(outcome(a->verify()), refusal) << a->id();
    }
  }
  EXPECT_TRUE(phone.tools.calls("adb").empty());
}

TEST(AndroidActions, ProtectedPackagesAreNeverUninstalled) {
  Phone phone;
  AndroidUninstallAppAction settings("com.android.settings", "Settings");
  EXPECT_EQ(plan_text(settings),
            "error: com.android.settings is a system package this agent will never uninstall, regardless of what "
            "triggered the request");
  EXPECT_EQ(outcome(settings.apply()), "error: com.android.settings is protected; refusing to uninstall it");
  EXPECT_TRUE(phone.tools.calls("adb").empty());
}

TEST(AndroidActions, ClearDataJudgesTheOutputAndVerifiesThePackage) {
  Phone phone;
  AndroidClearAppDataAction action("com.example.app", "Example");
  phone.answer("pm", {{"clear com.example.app", "  Error: java.lang.SecurityException\n"},
                      {"list packages com.example.app", "package:com.example.app\n"}});
  EXPECT_EQ(outcome(action.apply()), "error: adb did not report success clearing com.example.app: Error: java.lang.SecurityException");
  EXPECT_EQ(outcome(action.verify()), "Example's data was cleared");
  phone.answer("pm", {{"clear com.example.app", "Starting\nSuccess\n"},
                      {"list packages com.example.app", "package:com.example.appx\n"}});
  EXPECT_EQ(outcome(action.apply()), "ok");
  EXPECT_EQ(outcome(action.verify()), "error: Example no longer appears installed after clearing its data");
  // adb and the phone are looked up afresh for every step.
  auto calls = phone.tools.calls("adb");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "devices"), 4);
  EXPECT_EQ(calls[1], "-s SER1 shell 'pm' 'clear' 'com.example.app'");
}

TEST(AndroidActions, DeviceChoiceErrorsPassThrough) {
  Phone phone("List of devices attached\nA\tdevice\nB\tdevice\n");
  AndroidForceStopAppAction action("com.example.app", "Example");
  EXPECT_EQ(outcome(action.apply()),
            "error: more than one Android device is connected — disconnect all but the one to fix, then try again");
}

TEST(AndroidActions, ForceStopVerification) {
  struct Case {
    const char* pidof_script;
    std::string result;
  } cases[] = {
      {"", "Example is no longer running"},
      {"printf ' 4321\\n'", "error: Example is still running (pid 4321)"},
      {"printf '/system/bin/sh: pidof: inaccessible or not found\\n' >&2; exit 127",
       "error: Example is still running (pid /system/bin/sh: pidof: inaccessible or not found)"},
  };
  for (const auto& c : cases) {
    Phone phone;
    phone.tools.add_script("am", "printf 'Error: unknown command\\n'\nexit 1\n");
    phone.tools.add_script("pidof", c.pidof_script);
    AndroidForceStopAppAction action("com.example.app", "Example");
    EXPECT_EQ(outcome(action.apply()), "ok");
    EXPECT_EQ(phone.tools.calls("am"), std::vector<std::string>{"force-stop com.example.app"});
    EXPECT_EQ(outcome(action.verify()), c.result) << c.pidof_script;
  }

  // An adb that hangs past the limit cannot confirm, and the stop still counts as done.
  Phone hanging("List of devices attached\nSER1\tdevice\n", "case \"$*\" in *pidof*) exec /bin/sleep 30;; esac\n");
  AdbLimit limit(std::chrono::seconds(3));  // long enough for the quick calls on a loaded machine
  AndroidForceStopAppAction action("com.example.app", "Example");
  EXPECT_EQ(outcome(action.verify()), "Example was sent the stop command (this device cannot confirm it stopped)");
}

TEST(AndroidActions, AirplaneModeSendsBothCommandsAndReadsTheSettingBack) {
  Phone phone;
  phone.tools.add_script("am", "printf 'Security exception: not allowed\\n' >&2\n");
  phone.answer("settings", {{"get global airplane_mode_on", "1\r\n"}});
  AndroidToggleAirplaneModeAction on(true);
  EXPECT_EQ(outcome(on.apply()), "ok");
  EXPECT_EQ(phone.tools.calls("settings"), std::vector<std::string>{"put global airplane_mode_on 1"});
  EXPECT_EQ(phone.tools.calls("am"),
            std::vector<std::string>{"broadcast -a android.intent.action.AIRPLANE_MODE --ez state true"});
  EXPECT_EQ(outcome(on.verify()), "Airplane mode is now on");

  phone.answer("settings", {{"get global airplane_mode_on", "0\n"}});
  EXPECT_EQ(outcome(on.verify()), "error: airplane_mode_on is still 0, expected 1");
  AndroidToggleAirplaneModeAction off(false);
  EXPECT_EQ(outcome(off.verify()), "Airplane mode is now off");
}

TEST(AndroidActions, UninstallUsesAdbsOwnCommand) {
  Phone phone;
  AndroidUninstallAppAction action("com.fake.cleaner", "Cleaner");
  std::ofstream(phone.tools.path("uninstall.txt")) << "Failure [DELETE_FAILED_INTERNAL_ERROR]\n";
  EXPECT_EQ(outcome(action.apply()),
            "error: adb did not report success uninstalling com.fake.cleaner: Failure [DELETE_FAILED_INTERNAL_ERROR]");
  std::ofstream(phone.tools.path("uninstall.txt")) << "Performing Streamed Install\nSuccess\n";
  EXPECT_EQ(outcome(action.apply()), "ok");
  auto calls = phone.tools.calls("adb");
  EXPECT_EQ(calls.back(), "-s SER1 uninstall com.fake.cleaner");

  phone.answer("pm", {{"list packages com.fake.cleaner", "package:com.fake.cleaner.pro\n"}});
  EXPECT_EQ(outcome(action.verify()), "Cleaner is uninstalled");
  phone.answer("pm", {{"list packages com.fake.cleaner", "package:com.fake.cleaner\n"}});
  EXPECT_EQ(outcome(action.verify()), "error: Cleaner still appears installed");
}
