// The six repairs of the Windows machine itself, over two seams: processes (ProcessApi) and services
// (ServiceManager), each with a Windows and a Linux implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "remediate/catalog.h"
#include "remediate/runner.h"

namespace remediate::actions {

// ---- Processes -------------------------------------------------------------------------------

// What names a process beyond its pid, so that a pid reused between describe and apply is noticed.
struct ProcessIdentity {
  std::string image_path;   // UTF-8 (U+FFFD for what is not Unicode)
  uint64_t start_time = 0;  // in the platform's own units
  bool operator==(const ProcessIdentity&) const = default;
};

enum class EndStatus {
  Ended,            // the end was asked for (and waited for up to 5 s)
  OpenFailed,       // the process could not be opened for ending
  Changed,          // the process behind the pid is no longer the one described
  TerminateFailed,  // the end itself was refused
};

struct EndResult {
  EndStatus status = EndStatus::Ended;
  std::string system_error;  // for OpenFailed and TerminateFailed
};

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;
  // The image path and start time, or nothing when the pid cannot be opened or queried.
  virtual std::optional<ProcessIdentity> identify(uint32_t pid) = 0;
  // Opens the pid, compares `expected` on that same handle, ends it with exit code 1 and waits up
  // to `wait` for it to be gone.
  virtual EndResult end(uint32_t pid, const ProcessIdentity& expected, std::chrono::milliseconds wait) = 0;
  // The pid still opens and has not exited (an exited process or a zombie counts as ended).
  virtual bool running(uint32_t pid) = 0;
};

// This system's processes.
std::shared_ptr<ProcessApi> system_process_api();

// The nine names (lower case) of processes never ended.
bool is_protected_process_name(std::string_view file_name);

// Nothing, or the refusal text: "PID {} could not be resolved ..." / "{} (PID {}) is a protected
// system process ...". On success the identity is stored in `identity` when given.
std::optional<std::string> check_process_target(ProcessApi& api, uint32_t pid, ProcessIdentity* identity = nullptr);

// ---- Services -------------------------------------------------------------------------------

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};
std::string_view service_state_name(ServiceState state);

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;  // closes the service handle
  // The raw state value (the caller checks 1 to 7); an error with the system's text.
  virtual common::Result<uint32_t> query_state() = 0;
  virtual common::Result<void> stop() = 0;
  virtual common::Result<void> start() = 0;
};

enum class ServiceAccess { QueryOnly, Restart };

class ServiceConnection {
 public:
  virtual ~ServiceConnection() = default;  // closes the manager handle
  virtual common::Result<std::unique_ptr<ServiceHandle>> open(const std::string& name, ServiceAccess access) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Connects to the local service manager; an error with the system's text.
  virtual common::Result<std::unique_ptr<ServiceConnection>> connect() = 0;
};

std::shared_ptr<ServiceManager> system_service_manager();

using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper real_sleeper();

// Up to 40 queries 250 ms apart; "timed out waiting for the service to reach {}".
common::Result<void> wait_for_service_state(ServiceHandle& service, ServiceState target, const Sleeper& sleep);

// ---- Temporary folder -----------------------------------------------------------------------

// The running user's temporary folder as the system reports it now (Windows: GetTempPath2W when
// kernel32 has it, else GetTempPathW; Linux: TMPDIR, else the system default); empty when none.
std::filesystem::path system_temp_folder();

// Folders a temporary folder must never be: it is refused when it equals one of `shared` or is (or
// contains) one of `contained`.
struct UnsafeFolders {
  std::vector<std::filesystem::path> shared;     // the system's shared temporary folders
  std::vector<std::filesystem::path> contained;  // the profile, the Windows folder, the data folder
};
UnsafeFolders system_unsafe_folders();

// Nothing, or "the temporary folder could not be determined safely ({})".
std::optional<std::string> temp_folder_refusal(const std::filesystem::path& folder, const UnsafeFolders& unsafe);

// The folder's direct entries, in listing order; empty when it cannot be opened.
std::vector<std::filesystem::path> list_temp_entries(const std::filesystem::path& folder);

// "1023 B", "1.0 KB", "1.5 MB", ... "2048.0 GB".
std::string size_text(uint64_t bytes);

// ---- The actions ----------------------------------------------------------------------------

class FlushDnsAction final : public CatalogAction {
 public:
  std::string_view id() const override { return "network.flush_dns"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;
};

class EndCrashLoopingAction final : public CatalogAction {
 public:
  EndCrashLoopingAction(std::string name, uint32_t pid, std::shared_ptr<ProcessApi> api = system_process_api());
  std::string_view id() const override { return "process.end_crash_looping"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;

 private:
  std::string name_;
  uint32_t pid_;
  std::shared_ptr<ProcessApi> api_;
  std::optional<ProcessIdentity> described_;
};

class ClearTempFilesAction final : public CatalogAction {
 public:
  explicit ClearTempFilesAction(std::filesystem::path folder, std::optional<UnsafeFolders> unsafe = std::nullopt);
  std::string_view id() const override { return "disk.clear_temp_files"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<UnsafeFolders> unsafe_;  // the system's when absent
};

class RestartServiceAction final : public CatalogAction {
 public:
  RestartServiceAction(std::string name, std::string display_name,
                       std::shared_ptr<ServiceManager> manager = system_service_manager(), Sleeper sleep = real_sleeper());
  std::string_view id() const override { return "windows.restart_service"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;

 private:
  std::string name_;
  std::string display_name_;
  std::shared_ptr<ServiceManager> manager_;
  Sleeper sleep_;
};

class SystemFileRepairAction final : public CatalogAction {
 public:
  std::string_view id() const override { return "windows.system_file_repair"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;
};

// The key whose values are the programs' compatibility overrides.
inline constexpr std::string_view kCompatLayersKey =
    "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// A drive letter and ":\", or "\\".
bool is_full_windows_path(std::string_view path);

class ResetAppCompatibilityAction final : public CatalogAction {
 public:
  explicit ResetAppCompatibilityAction(std::string exe_path) : exe_path_(std::move(exe_path)) {}
  std::string_view id() const override { return "windows.reset_app_compatibility"; }
  common::Result<ActionPlan> describe() override;
  common::Result<void> apply() override;
  common::Result<std::string> verify() override;

 private:
  std::string exe_path_;
};

}  // namespace remediate::actions
