// Processes on Windows: the image name from QueryFullProcessImageNameW and the creation time from
// GetProcessTimes, compared again on the very handle the process is terminated through.
#include <windows.h>

#include "common/handle_win.h"
#include "common/wide.h"
#include "remediate/windows_actions.h"

namespace remediate::actions {

namespace {

std::optional<ProcessIdentity> identity_of(HANDLE process) {
  wchar_t image[1024];
  // Goes in as the buffer's capacity in characters and comes back as the length without the
  // terminator, which is why the view below can use it. A path that does not fit makes the call
  // fail, and the process then counts as unidentified.
  DWORD size = 1024;
  if (!QueryFullProcessImageNameW(process, 0, image, &size)) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  ProcessIdentity id;
  id.image_path = common::to_utf8(std::wstring_view(image, size));
  // FILETIME holds one 64-bit count in two halves: high 1 and low 5 give 4294967301. The cast must
  // come before the shift, as shifting a 32-bit value by 32 is undefined.
  id.start_time = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return id;
}

bool has_exited(HANDLE process) {
  DWORD code = 0;
  // Asked first because a process may exit with the code STILL_ACTIVE (259) itself, which the exit
  // code alone would read as running. On a handle without SYNCHRONIZE the wait fails and the exit
  // code decides.
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
  return GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

class WindowsProcesses final : public ProcessApi {
 public:
  std::optional<ProcessIdentity> identify(uint32_t pid) override {
    common::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    return identity_of(process.get());
  }

  EndResult end(uint32_t pid, const ProcessIdentity& expected, std::chrono::milliseconds wait) override {
    common::UniqueHandle process(
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!process) return {EndStatus::OpenFailed, common::last_windows_error().message()};
    // The handle pins this process: its pid cannot be reused while we hold it.
    auto now = identity_of(process.get());
    // An exited process can still be opened while someone holds a handle to it, so a matching
    // identity does not prove that it is running.
    if (!now || !(*now == expected) || has_exited(process.get())) return {EndStatus::Changed, {}};
    if (!TerminateProcess(process.get(), 1)) {
      return {EndStatus::TerminateFailed, common::last_windows_error().message()};
    }
    // TerminateProcess returns before the process is gone, so this gives it up to `wait` to
    // finish. The status is Ended even when that time runs out.
    WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count()));
    return {EndStatus::Ended, {}};
  }

  bool running(uint32_t pid) override {
    common::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    // Second try with fewer rights, for a process that refuses SYNCHRONIZE; has_exited then relies
    // on the exit code.
    if (!process) process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    return !has_exited(process.get());
  }
};

}  // namespace

std::shared_ptr<ProcessApi> system_process_api() {
  static const std::shared_ptr<ProcessApi> api = std::make_shared<WindowsProcesses>();
  return api;
}

}  // namespace remediate::actions
