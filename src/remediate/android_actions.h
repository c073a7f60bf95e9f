// The four repairs of an attached Android phone, over adb. adb and the device are looked up afresh at
// every apply and verify; describe never needs them.
#pragma once

#include <string>
#include <string_view>

#include "remediate/catalog.h"

namespace remediate::actions {

class AndroidClearAppDataAction final : public CatalogAction {
 public:
  AndroidClearAppDataAction(std::string package, std::string app_label)
      : package_(std::move(package)), app_label_(std::move(app_label)) {}
  std::string_view id() const override { return "android.clear_app_data"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;

 private:
  std::string package_;
  std::string app_label_;
};

class AndroidForceStopAppAction final : public CatalogAction {
 public:
  AndroidForceStopAppAction(std::string package, std::string app_label)
      : package_(std::move(package)), app_label_(std::move(app_label)) {}
  std::string_view id() const override { return "android.force_stop_app"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;

 private:
  std::string package_;
  std::string app_label_;
};

class AndroidToggleAirplaneModeAction final : public CatalogAction {
 public:
  explicit AndroidToggleAirplaneModeAction(bool enable) : enable_(enable) {}
  std::string_view id() const override { return "android.toggle_airplane_mode"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;

 private:
  bool enable_;
};

class AndroidUninstallAppAction final : public CatalogAction {
 public:
  AndroidUninstallAppAction(std::string package, std::string app_label)
      : package_(std::move(package)), app_label_(std::move(app_label)) {}
  std::string_view id() const override { return "android.uninstall_app"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;

 private:
  std::string package_;
  std::string app_label_;
};

}  // namespace remediate::actions
