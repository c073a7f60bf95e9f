#include "remediate/catalog.h"

#include <system_error>

#include "devices/windows_events.h"
#include "remediate/android_actions.h"
#include "remediate/windows_actions.h"

namespace remediate {

namespace actions {

std::unique_ptr<CatalogAction> build_action(const Kind& kind) {
  struct Build {
    std::unique_ptr<CatalogAction> operator()(const RestartService& k) const {
      return std::make_unique<RestartServiceAction>(k.name, k.display_name);
    }
    std::unique_ptr<CatalogAction> operator()(const ClearTempFiles&) const {
      return std::make_unique<ClearTempFilesAction>(system_temp_folder());
    }
    std::unique_ptr<CatalogAction> operator()(const FlushDns&) const { return std::make_unique<FlushDnsAction>(); }
    std::unique_ptr<CatalogAction> operator()(const EndProcess& k) const {
      return std::make_unique<EndCrashLoopingAction>(k.name, k.pid);
    }
    std::unique_ptr<CatalogAction> operator()(const SystemFileRepair&) const {
      return std::make_unique<SystemFileRepairAction>();
    }
    std::unique_ptr<CatalogAction> operator()(const ResetAppCompatibility& k) const {
      return std::make_unique<ResetAppCompatibilityAction>(k.exe_path);
    }
    std::unique_ptr<CatalogAction> operator()(const AndroidClearAppData& k) const {
      return std::make_unique<AndroidClearAppDataAction>(k.package, k.app_label);
    }
    std::unique_ptr<CatalogAction> operator()(const AndroidForceStopApp& k) const {
      return std::make_unique<AndroidForceStopAppAction>(k.package, k.app_label);
    }
    std::unique_ptr<CatalogAction> operator()(const AndroidToggleAirplaneMode& k) const {
      return std::make_unique<AndroidToggleAirplaneModeAction>(k.enable);
    }
    std::unique_ptr<CatalogAction> operator()(const AndroidUninstallApp& k) const {
      return std::make_unique<AndroidUninstallAppAction>(k.package, k.app_label);
    }
  };
  return std::visit(Build{}, kind);
}

}  // namespace actions

namespace {
constexpr std::chrono::seconds kRecentCrashWindow{900};
}  // namespace

std::optional<std::string> recent_crash_note() { return recent_crash_note(&std::chrono::system_clock::now); }

std::optional<std::string> recent_crash_note(const Clock& now) {
  using std::chrono::system_clock;
  auto current = now();
  if (current.time_since_epoch() < kRecentCrashWindow) return std::nullopt;
  auto cutoff = current - kRecentCrashWindow;
  for (const auto& dump : devices::windows_events::list_crash_dumps()) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(dump.path, ec);
    if (ec) continue;
    auto written_sys = std::chrono::file_clock::to_sys(written);
    if (written_sys >= cutoff) {
      return std::string(
          "Note: this machine produced a crash dump within the last 15 minutes. It may still be unstable.");
    }
  }
  return std::nullopt;
}

void complete_plan(const CatalogAction& action, ActionPlan& plan) {
  complete_plan(action, plan, &std::chrono::system_clock::now);
}

void complete_plan(const CatalogAction& action, ActionPlan& plan, const Clock& now) {
  plan.caution = recent_crash_note(now);
  plan.reboot_required = action.id() == "windows.system_file_repair";
  plan.rollback_available = true;
  for (const auto& touch : plan.touches) {
    if (!std::holds_alternative<FileTouch>(touch) && !std::holds_alternative<RegistryKeyTouch>(touch)) {
      plan.rollback_available = false;
    }
  }
}

}  // namespace remediate
