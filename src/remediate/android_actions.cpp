#include "remediate/android_actions.h"

#include "common/text.h"
#include "devices/android.h"
#include "remediate/runner.h"

namespace remediate::actions {

namespace {

struct Target {
  std::string adb;
  std::string serial;
};

// adb and the one authorised phone, looked up afresh for every apply and verify.
common::Result<Target> find_target() {
  auto adb = devices::android::find_platform_tool("adb");
  if (!adb) return common::Error("adb was not found on this machine — install Android platform-tools first");
  auto serial = pick_android_device(*adb);
  if (!serial) return std::move(serial).error();
  return Target{std::move(*adb), std::move(*serial)};
}

// Only a package name reaches adb: "-k" would be an option to adb's own commands.
std::optional<common::Error> refuse_package(const std::string& package) {
  if (is_package_name(package)) return std::nullopt;
  return common::make_error("{} is not an Android package name", package);
}

std::string trimmed(std::string_view text) { return std::string(common::trim_unicode_whitespace(text)); }

ActionPlan app_plan(std::string title, std::string description, RiskLevel risk, const std::string& package) {
  ActionPlan plan;
  plan.title = std::move(title);
  plan.description = std::move(description);
  plan.risk = risk;
  plan.touches.push_back(AndroidAppTouch{package});
  return plan;
}

}  // namespace

// ---- Clear app data -------------------------------------------------------------------------

common::Result<ActionPlan> AndroidClearAppDataAction::describe() {
  if (auto refusal = refuse_package(package_)) return *refusal;
  return app_plan(fmt::format("Clear {} data", app_label_),
                  fmt::format("Clears {}'s stored data and cache — the standard fix for an app that is frozen, stuck, "
                              "or behaving as if its own state is corrupted. This signs the app out and resets its "
                              "settings; anything not backed up to the app's own account will need to be set up again.",
                              app_label_),
                  RiskLevel::Medium, package_);
}

common::Result<void> AndroidClearAppDataAction::apply() {
  if (auto refusal = refuse_package(package_)) return *refusal;
  auto target = find_target();
  if (!target) return std::move(target).error();
  auto text = adb_shell(target->adb, target->serial, {"pm", "clear", package_});
  if (!text) return std::move(text).error();
  if (text->find("Success") != std::string::npos) return {};
  return common::make_error("adb did not report success clearing {}: {}", package_, trimmed(*text));
}

common::Result<std::string> AndroidClearAppDataAction::verify() {
  if (auto refusal = refuse_package(package_)) return *refusal;
  auto target = find_target();
  if (!target) return std::move(target).error();
  auto installed = package_installed(target->adb, target->serial, package_);
  if (!installed) return std::move(installed).error();
  if (*installed) return fmt::format("{}'s data was cleared", app_label_);
  return common::make_error("{} no longer appears installed after clearing its data", app_label_);
}

// ---- Force-stop -----------------------------------------------------------------------------

common::Result<ActionPlan> AndroidForceStopAppAction::describe() {
  if (auto refusal = refuse_package(package_)) return *refusal;
  return app_plan(fmt::format("Force-stop {}", app_label_),
                  fmt::format("Stops {} if it is frozen or stuck. Nothing is deleted; the app simply relaunches fresh "
                              "the next time it is opened.",
                              app_label_),
                  RiskLevel::Low, package_);
}

common::Result<void> AndroidForceStopAppAction::apply() {
  if (auto refusal = refuse_package(package_)) return *refusal;
  auto target = find_target();
  if (!target) return std::move(target).error();
  auto text = adb_shell(target->adb, target->serial, {"am", "force-stop", package_});
  if (!text) return std::move(text).error();
  return {};  // adb ran; what it printed does not change the outcome
}

common::Result<std::string> AndroidForceStopAppAction::verify() {
  if (auto refusal = refuse_package(package_)) return *refusal;
  auto target = find_target();
  if (!target) return std::move(target).error();
  auto text = adb_shell(target->adb, target->serial, {"pidof", package_});
  if (!text) return fmt::format("{} was sent the stop command (this device cannot confirm it stopped)", app_label_);
  std::string pid = trimmed(*text);
  if (pid.empty()) return fmt::format("{} is no longer running", app_label_);
  return common::make_error("{} is still running (pid {})", app_label_, pid);
}

// ---- Airplane mode --------------------------------------------------------------------------

common::Result<ActionPlan> AndroidToggleAirplaneModeAction::describe() {
  std::string_view verb = enable_ ? "Turn on" : "Turn off";
  ActionPlan plan;
  plan.title = fmt::format("{} airplane mode", verb);
  plan.description = fmt::format(
      "{} airplane mode — a full connectivity reset (WiFi, mobile data, Bluetooth), the fastest fix when nothing on "
      "the device is connecting. All radios return to their previous state once this action completes.",
      verb);
  plan.risk = RiskLevel::Medium;
  return plan;
}

common::Result<void> AndroidToggleAirplaneModeAction::apply() {
  auto target = find_target();
  if (!target) return std::move(target).error();
  auto put = adb_shell(target->adb, target->serial,
                       {"settings", "put", "global", "airplane_mode_on", enable_ ? "1" : "0"});
  if (!put) return std::move(put).error();
  auto broadcast = adb_shell(target->adb, target->serial,
                             {"am", "broadcast", "-a", "android.intent.action.AIRPLANE_MODE", "--ez", "state",
                              enable_ ? "true" : "false"});
  if (!broadcast) return std::move(broadcast).error();
  return {};
}

common::Result<std::string> AndroidToggleAirplaneModeAction::verify() {
  auto target = find_target();
  if (!target) return std::move(target).error();
  auto text = adb_shell(target->adb, target->serial, {"settings", "get", "global", "airplane_mode_on"});
  if (!text) return std::move(text).error();
  std::string_view digit = enable_ ? "1" : "0";
  std::string value = trimmed(*text);
  if (value == digit) return fmt::format("Airplane mode is now {}", enable_ ? "on" : "off");
  return common::make_error("airplane_mode_on is still {}, expected {}", value, digit);
}

// ---- Uninstall ------------------------------------------------------------------------------

common::Result<ActionPlan> AndroidUninstallAppAction::describe() {
  if (is_protected_package(package_)) {
    return common::make_error(
        "{} is a system package this agent will never uninstall, regardless of what triggered the request", package_);
  }
  if (auto refusal = refuse_package(package_)) return *refusal;
  return app_plan(fmt::format("Uninstall {}", app_label_),
                  fmt::format("Removes {} entirely, along with its data. This is the right fix for malware, "
                              "fake/lookalike apps, or bloatware causing problems — but it cannot be undone from here; "
                              "reinstalling means getting it again from the store.",
                              app_label_),
                  RiskLevel::High, package_);
}

common::Result<void> AndroidUninstallAppAction::apply() {
  if (is_protected_package(package_)) return common::make_error("{} is protected; refusing to uninstall it", package_);
  if (auto refusal = refuse_package(package_)) return *refusal;
  auto target = find_target();
  if (!target) return std::move(target).error();
  auto text = run_with_timeout(target->adb, {"-s", target->serial, "uninstall", package_});
  if (!text) return std::move(text).error();
  if (text->find("Success") != std::string::npos) return {};
  return common::make_error("adb did not report success uninstalling {}: {}", package_, trimmed(*text));
}

common::Result<std::string> AndroidUninstallAppAction::verify() {
  if (auto refusal = refuse_package(package_)) return *refusal;
  auto target = find_target();
  if (!target) return std::move(target).error();
  auto installed = package_installed(target->adb, target->serial, package_);
  if (!installed) return std::move(installed).error();
  if (!*installed) return fmt::format("{} is uninstalled", app_label_);
  return common::make_error("{} still appears installed", app_label_);
}

}  // namespace remediate::actions
