/*
 * Implements the repair actions, each in three steps: describe checks the target and builds the
 * plan without changing the system, apply makes the change, and verify reports on the state
 * afterwards. Failures travel back as Result errors, often with context added on the way. Ending a
 * process relies on the order, because describe records which process was meant and apply compares
 * against it. Clearing temporary files has an empty apply, since the entries listed in its plan
 * are moved by the executor's backups. Several actions work by running a Windows tool and judging
 * its exit code.
 */
#include "remediate/windows_actions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "common/wide.h"
#include "devices/windows_events.h"

namespace remediate::actions {
namespace fs = std::filesystem;

namespace {

// One wording serves a PID that cannot be identified, an image path without a file name and a
// process that changed since it was described.
std::string unverifiable(uint32_t pid) {
  return fmt::format(
      "PID {} could not be resolved to a real running process — refusing to act on an unverifiable target", pid);
}

// The last component of a Windows or POSIX image path.
std::string_view file_name_of(std::string_view path) {
  // "C:\Windows\explorer.exe" gives "explorer.exe". A path that ends in a separator gives an empty
  // view, which check_process_target refuses. The view points into the caller's string.
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

// ---- Processes -------------------------------------------------------------------------------

bool is_protected_process_name(std::string_view file_name) {
  // Entries must be in lower case, because the name is lowered before the comparison and a capital
  // here would never match. The whole name has to match: "system" does not cover "system.exe".
  static constexpr std::array<std::string_view, 9> kProtected = {
      "system",      "smss.exe",     "csrss.exe",    "lsass.exe",    "wininit.exe",
      "svchost.exe", "winlogon.exe", "services.exe", "explorer.exe",
  };
  std::string lower = common::ascii_lower(file_name);
  return std::find(kProtected.begin(), kProtected.end(), lower) != kProtected.end();
}

// Returns the reason for refusing, or nothing when the process may be ended. `identity` may be
// null and is written only when nothing is refused.
std::optional<std::string> check_process_target(ProcessApi& api, uint32_t pid, ProcessIdentity* identity) {
  auto found = api.identify(pid);
  if (!found) return unverifiable(pid);
  std::string_view file = file_name_of(found->image_path);
  if (file.empty()) return unverifiable(pid);
  if (is_protected_process_name(file)) {
    return fmt::format(
        "{} (PID {}) is a protected system process and will never be ended by this action, regardless of what "
        "triggered the request",
        file, pid);
  }
  // Must stay after the last use of `file`, which is a view into the image path moved away here.
  if (identity) *identity = std::move(*found);
  return std::nullopt;
}

EndCrashLoopingAction::EndCrashLoopingAction(std::string name, uint32_t pid, std::shared_ptr<ProcessApi> api)
    : name_(std::move(name)), pid_(pid), api_(std::move(api)) {}

common::Result<ActionPlan> EndCrashLoopingAction::describe() {
  ProcessIdentity identity;
  if (auto refusal = check_process_target(*api_, pid_, &identity)) return common::Error(*refusal);
  // Kept only once the target has passed the check, so that apply can tell whether the PID still
  // names the same process.
  described_ = std::move(identity);
  ActionPlan plan;
  plan.title = fmt::format("End {}", name_);
  plan.description = fmt::format(
      "{} (PID {}) has been crashing repeatedly. Ending it stops the crash loop; Windows or the app itself will "
      "typically restart it cleanly on the next launch.",
      name_, pid_);
  plan.risk = RiskLevel::Low;
  plan.touches.push_back(ProcessTouch{name_, pid_});
  return plan;
}

common::Result<void> EndCrashLoopingAction::apply() {
  ProcessIdentity now;
  // The whole check is repeated because the PID may have passed to another process, even a
  // protected one, while the proposal waited for approval.
  if (auto refusal = check_process_target(*api_, pid_, &now)) return common::Error(*refusal);
  // The process to end is the one that was described (a pid reused since then names another
  // program, or the same program started later); without a description, the one checked now. The
  // seam compares again on the handle it ends the process through.
  if (described_ && !(now == *described_)) return common::Error(unverifiable(pid_));
  const ProcessIdentity& expected = described_ ? *described_ : now;
  EndResult r = api_->end(pid_, expected, std::chrono::seconds(5));
  switch (r.status) {
    case EndStatus::Ended: return {};
    case EndStatus::Changed: return common::Error(unverifiable(pid_));
    case EndStatus::OpenFailed:
      return common::Error(r.system_error).context(fmt::format("opening PID {} — it may have already exited", pid_));
    case EndStatus::TerminateFailed: return common::Error(r.system_error).context("TerminateProcess failed");
  }
  return {};
}

common::Result<std::string> EndCrashLoopingAction::verify() {
  if (api_->running(pid_)) return common::make_error("PID {} is still running", pid_);
  return fmt::format("{} (PID {}) is no longer running", name_, pid_);
}

// ---- Flush DNS ------------------------------------------------------------------------------

common::Result<ActionPlan> FlushDnsAction::describe() {
  ActionPlan plan;
  plan.title = "Flush the DNS cache";
  plan.description =
      "Clears cached DNS lookups. Fixes 'this site used to work and now doesn't' when the site's address changed "
      "but this machine kept using the old one.";
  plan.risk = RiskLevel::Low;
  return plan;
}

common::Result<void> FlushDnsAction::apply() {
  auto out = run_windows_tool("ipconfig", {"/flushdns"});
  // An error here means that the tool gave no result at all; a tool that ran and failed shows up
  // in the exit code below.
  if (!out) return std::move(out).error();
  if (out->exit_code != 0) return common::make_error("ipconfig /flushdns exited with {}", out->exit_code);
  return {};
}

common::Result<std::string> FlushDnsAction::verify() {
  return std::string("the flush command completed; DNS has no separate way to confirm an empty cache");
}

// ---- Temporary files ------------------------------------------------------------------------

namespace {

// Compared lexically after normalising, without a trailing separator; Windows paths without case.
std::string comparable(const fs::path& p) {
  // On Windows "C:/Temp/" becomes "c:\temp", so spellings that differ in case, slashes or a
  // trailing separator compare equal.
  fs::path n = p.lexically_normal();
  std::string text = common::path_utf8_lossy(n);
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) {
    // The root keeps its separator, because "C:" alone means the current folder on that drive.
    if (text.size() == 3 && text[1] == ':') break;  // "C:\"
    text.pop_back();
  }
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '/', '\\');
  text = common::ascii_lower(text);
#endif
  return text;
}

// `inner` is `outer` or lies inside it.
bool is_within(const std::string& inner, const std::string& outer) {
  // With outer "c:\temp", "c:\temp\data" is inside because a separator follows the prefix, while
  // "c:\temporary" is not, since "o" follows. An outer that itself ends in a separator, such as
  // "c:\", needs no further one. `outer` must not be empty unless `inner` is too.
  if (inner == outer) return true;
  if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  char last = outer.back();
  char next = inner[outer.size()];
  return last == '/' || last == '\\' || next == '/' || next == '\\';
}

// The folder, and where it exists its real location (links resolved), so that a link to the profile
// is judged as the profile.
std::vector<std::string> forms_of(const fs::path& p) {
  std::vector<std::string> forms = {comparable(p)};
  std::error_code ec;
  // Fails for a folder that does not exist, which then keeps its lexical form alone. The result
  // therefore has one or two entries and is never empty.
  fs::path real = fs::canonical(p, ec);
  if (!ec) {
    std::string r = comparable(real);
    if (r != forms.front()) forms.push_back(r);
  }
  return forms;
}

}  // namespace

// Returns the reason why a folder must not be emptied, or nothing when it may be. An empty path, a
// relative path and a root are refused before the lists are consulted.
std::optional<std::string> temp_folder_refusal(const fs::path& folder, const UnsafeFolders& unsafe) {
  auto refuse = [&] {
    std::string shown = folder.empty() ? std::string("none was reported") : common::path_utf8_lossy(folder);
    return fmt::format("the temporary folder could not be determined safely ({})", shown);
  };
  if (folder.empty() || !folder.is_absolute()) return refuse();
  // Every form has to pass, so a harmless-looking link is refused when its real location is a root
  // or one of the listed folders.
  for (const auto& form : forms_of(folder)) {
    fs::path as_path(form);
    if (as_path == as_path.root_path() || !as_path.has_relative_path()) return refuse();
    for (const auto& shared : unsafe.shared) {
      for (const auto& s : forms_of(shared)) {
        // Shared folders are refused only on an exact match: with "/tmp" in the list, "/tmp"
        // itself is refused but "/tmp/session" may be cleared.
        if (form == s) return refuse();
      }
    }
    for (const auto& kept : unsafe.contained) {
      if (kept.empty()) continue;
      for (const auto& k : forms_of(kept)) {
        if (is_within(k, form)) return refuse();
      }
    }
  }
  return std::nullopt;
}

// Lists direct children only, so a subfolder counts as one entry. A folder that cannot be opened
// gives an empty list, and an error partway ends the listing with what was read so far.
std::vector<fs::path> list_temp_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 3> kUnits = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // 5,242,880 bytes start as 5,120 KB and take one more division to give "5.0 MB". The unit stops
  // at GB, so 2,048 GB is shown as "2048.0 GB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // fmt rounds the exact binary value to nearest, ties to even: 1.25 gives 1.2.
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

ClearTempFilesAction::ClearTempFilesAction(fs::path folder, std::optional<UnsafeFolders> unsafe)
    : folder_(std::move(folder)), unsafe_(std::move(unsafe)) {}

common::Result<ActionPlan> ClearTempFilesAction::describe() {
  // Folders given to the constructor replace the system's own list rather than add to it.
  UnsafeFolders unsafe = unsafe_ ? *unsafe_ : system_unsafe_folders();
  if (auto refusal = temp_folder_refusal(folder_, unsafe)) return common::Error(*refusal);
  auto entries = list_temp_entries(folder_);
  uint64_t total = 0;
  ActionPlan plan;
  for (const auto& entry : entries) {
    // A folder adds its own reported size, not its contents'; an unreadable entry adds nothing.
    total += devices::windows_events::entry_size(entry);
    // The text is for display and may have lost characters that do not convert, so the real path
    // goes along with it.
    plan.touches.push_back(FileTouch{common::path_utf8_lossy(entry), entry});
  }
  plan.title = "Clear temporary files";
  plan.description = fmt::format(
      "Moves {} item(s) ({}) out of the temp folder. Nothing is permanently deleted — everything is kept in a "
      "recovery folder in case an application still needed one of these.",
      entries.size(), size_text(total));
  plan.risk = RiskLevel::Medium;
  return plan;
}

common::Result<void> ClearTempFilesAction::apply() {
  // The executor's backups have already moved every listed entry into the quarantine.
  return {};
}

common::Result<std::string> ClearTempFilesAction::verify() {
  // Lists the folder afresh, so files created since the plan was made are counted too. What
  // remains is reported but is not a failure.
  return fmt::format("{} item(s) now remain in the temp folder", list_temp_entries(folder_).size());
}

// ---- Services -------------------------------------------------------------------------------

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
    case ServiceState::ContinuePending: return "ContinuePending";
    case ServiceState::PausePending: return "PausePending";
    case ServiceState::Paused: return "Paused";
  }
  return "Unknown";
}

namespace {

common::Result<ServiceState> query(ServiceHandle& service) {
  auto raw = service.query_state();
  if (!raw) return std::move(raw).error().context("service status");
  // Windows numbers its service states 1 to 7. The check comes before the cast, so an unknown
  // number becomes an error and not a ServiceState without a name.
  if (*raw < 1 || *raw > 7) return common::make_error("unknown service state {}", *raw).context("service status");
  return static_cast<ServiceState>(*raw);
}

}  // namespace

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Polls up to 40 times with 250 ms between, about 10 seconds in all with the real sleeper. The
// state is read before the first sleep, so a service already there costs no wait. A failed query
// ends the wait at once.
common::Result<void> wait_for_service_state(ServiceHandle& service, ServiceState target, const Sleeper& sleep) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto state = query(service);
    if (!state) return std::move(state).error();
    if (*state == target) return {};
    sleep(std::chrono::milliseconds(250));
  }
  return common::make_error("timed out waiting for the service to reach {}", service_state_name(target));
}

RestartServiceAction::RestartServiceAction(std::string name, std::string display_name,
                                           std::shared_ptr<ServiceManager> manager, Sleeper sleep)
    : name_(std::move(name)), display_name_(std::move(display_name)), manager_(std::move(manager)),
      sleep_(std::move(sleep)) {}

common::Result<ActionPlan> RestartServiceAction::describe() {
  ActionPlan plan;
  plan.title = fmt::format("Restart {}", display_name_);
  plan.description = fmt::format(
      "Stops and starts the {} service. Anything using it briefly disconnects and reconnects on its own.",
      display_name_);
  plan.risk = RiskLevel::Low;
  plan.touches.push_back(ServiceTouch{name_});
  return plan;
}

common::Result<void> RestartServiceAction::apply() {
  auto connection = manager_->connect();
  if (!connection) return std::move(connection).error().context("opening the service manager: this needs to run elevated");
  auto service = (*connection)->open(name_, ServiceAccess::Restart);
  if (!service) return std::move(service).error().context(fmt::format("the {} service was not found", name_));
  // The service handle goes before the manager's: `service` is destroyed first.
  auto state = query(**service);
  if (!state) return std::move(state).error();
  // A service that is already stopped goes straight to the start, since asking it to stop would
  // fail.
  if (*state != ServiceState::Stopped) {
    if (auto stopped = (*service)->stop(); !stopped) return std::move(stopped).error().context("stopping the service");
    // The stop call returns while the service may still be shutting down, and Windows does not
    // start one that has not stopped yet. A timeout here returns before the start is tried.
    if (auto waited = wait_for_service_state(**service, ServiceState::Stopped, sleep_); !waited) return waited;
  }
  if (auto started = (*service)->start(); !started) return std::move(started).error().context("starting the service");
  return wait_for_service_state(**service, ServiceState::Running, sleep_);
}

common::Result<std::string> RestartServiceAction::verify() {
  auto connection = manager_->connect();
  if (!connection) return std::move(connection).error();
  // Opens the service again with query rights only and takes a single reading, so a service still
  // in StartPending is reported as an error.
  auto service = (*connection)->open(name_, ServiceAccess::QueryOnly);
  if (!service) return std::move(service).error();
  auto state = query(**service);
  if (!state) return std::move(state).error();
  if (*state == ServiceState::Running) return fmt::format("the {} service is running", display_name_);
  return common::make_error("the {} service is in state {}, not Running", display_name_, service_state_name(*state));
}

// ---- System files ---------------------------------------------------------------------------

common::Result<ActionPlan> SystemFileRepairAction::describe() {
  ActionPlan plan;
  plan.title = "Repair Windows system files";
  plan.description =
      "Runs Windows' own component-store and system-file repair (DISM, then SFC) — the same tools Microsoft support "
      "uses. Only replaces files Windows itself finds corrupted or missing, with its own known-good versions. Can "
      "take several minutes.";
  plan.risk = RiskLevel::Medium;
  return plan;
}

common::Result<void> SystemFileRepairAction::apply() {
  auto dism = run_windows_tool("DISM", {"/Online", "/Cleanup-Image", "/RestoreHealth"});
  if (!dism) return std::move(dism).error();
  // A bad exit code from DISM is only logged, because SFC can still repair files from the store as
  // it is. DISM runs first since it mends the store that SFC copies from. If DISM gives no result
  // at all, SFC is not tried.
  if (dism->exit_code != 0) {
    VCA_WARN("velkarion_connect_agent::remediate::actions", "DISM RestoreHealth did not succeed; continuing with SFC anyway",
             {"code", dism->exit_code});
  }
  auto sfc = run_windows_tool("sfc", {"/scannow"});
  if (!sfc) return std::move(sfc).error();
  if (sfc->exit_code != 0) return common::make_error("sfc /scannow exited with {}", sfc->exit_code);
  return {};
}

common::Result<std::string> SystemFileRepairAction::verify() {
  auto sfc = run_windows_tool("sfc", {"/verifyonly"});
  if (!sfc) return std::move(sfc).error();
  if (sfc->exit_code != 0) return common::make_error("sfc /verifyonly still reports problems (exit {})", sfc->exit_code);
  return std::string("system file integrity check passed");
}

// ---- Compatibility override -----------------------------------------------------------------

bool is_full_windows_path(std::string_view path) {
  // Accepts "C:\App\a.exe" here and "\\server\share\a.exe" below. "C:a.exe" and "C:/App/a.exe"
  // fail, because the third character must be a backslash.
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && path[2] == '\\') {
    return true;
  }
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

namespace {
std::optional<common::Error> refuse_exe_path(const std::string& exe_path) {
  if (is_full_windows_path(exe_path)) return std::nullopt;
  return common::make_error("{} is not a full program path", exe_path);
}
}  // namespace

common::Result<ActionPlan> ResetAppCompatibilityAction::describe() {
  if (auto refusal = refuse_exe_path(exe_path_)) return *refusal;
  ActionPlan plan;
  plan.title = fmt::format("Reset compatibility settings for {}", exe_path_);
  plan.description = fmt::format(
      "Removes any 'run in compatibility mode' override Windows is applying to {}. Useful when the app was set to "
      "run as an older Windows version and that setting has become the cause of the problem, not a fix for one.",
      exe_path_);
  plan.risk = RiskLevel::Low;
  plan.touches.push_back(RegistryKeyTouch{std::string(kCompatLayersKey)});
  return plan;
}

common::Result<void> ResetAppCompatibilityAction::apply() {
  // Checked here as well as in describe, so that apply does not depend on describe having been
  // called.
  if (auto refusal = refuse_exe_path(exe_path_)) return *refusal;
  // The program path is the name of the value, so /v limits the deletion to this program's entry
  // and leaves the rest of the key alone. /f skips the prompt, which would otherwise wait for an
  // answer.
  auto reg = run_windows_tool("reg", {"delete", std::string(kCompatLayersKey), "/v", exe_path_, "/f"});
  if (!reg) return std::move(reg).error();
  if (reg->exit_code == 0) return {};
  std::string err = common::ascii_lower(common::utf8_lossy(reg->err));
  if (err.find("unable to find") != std::string::npos) return {};  // there was no override to remove
  return common::make_error("reg delete failed: {}", common::trim_unicode_whitespace(err));
}

common::Result<std::string> ResetAppCompatibilityAction::verify() {
  auto reg = run_windows_tool("reg", {"query", std::string(kCompatLayersKey), "/v", exe_path_});
  if (!reg) return std::move(reg).error();
  // The exit code reads the other way round here: reg query gives 0 when it finds the value, so 0
  // means that the override is still there.
  if (reg->exit_code != 0) return fmt::format("no compatibility override remains for {}", exe_path_);
  return common::make_error("a compatibility override is still present for {}", exe_path_);
}

}  // namespace remediate::actions
