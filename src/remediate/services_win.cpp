// The Windows service control manager.
#include <windows.h>

#include "common/handle_win.h"
#include "common/wide.h"
#include "remediate/windows_actions.h"

namespace remediate::actions {

namespace {

// Service handles are released with CloseServiceHandle, not CloseHandle, so they need a deleter of
// their own.
struct ScCloser {
  void operator()(SC_HANDLE h) const {
    if (h) CloseServiceHandle(h);
  }
};
using UniqueSc = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

class WindowsService final : public ServiceHandle {
 public:
  explicit WindowsService(UniqueSc handle) : handle_(std::move(handle)) {}

  // Gives the raw number that Windows reports; the caller checks its range before treating it as a
  // ServiceState.
  common::Result<uint32_t> query_state() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed)) {
      return common::last_windows_error();
    }
    return static_cast<uint32_t>(status.dwCurrentState);
  }

  // Success means that the stop request was accepted. The service may still be stopping, so the
  // caller has to poll query_state.
  common::Result<void> stop() override {
    SERVICE_STATUS status{};
    if (!ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) return common::last_windows_error();
    return {};
  }

  // Returns without waiting for the service to reach Running; the caller polls for that too.
  common::Result<void> start() override {
    if (!StartServiceW(handle_.get(), 0, nullptr)) return common::last_windows_error();
    return {};
  }

 private:
  UniqueSc handle_;
};

class WindowsConnection final : public ServiceConnection {
 public:
  explicit WindowsConnection(UniqueSc manager) : manager_(std::move(manager)) {}

  common::Result<std::unique_ptr<ServiceHandle>> open(const std::string& name, ServiceAccess access) override {
    // OpenServiceW reads the name up to the first NUL, so "Spooler" followed by a NUL and more
    // text would open Spooler instead of failing.
    if (name.find('\0') != std::string::npos) return common::Error("the service name contains a NUL character");
    // Asks for no more than the caller needs: a mere status check then does not depend on the
    // right to stop or start the service.
    DWORD rights = access == ServiceAccess::Restart ? (SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS)
                                                    : SERVICE_QUERY_STATUS;
    std::wstring wide = common::to_wide(name);
    UniqueSc service(OpenServiceW(manager_.get(), wide.c_str(), rights));
    if (!service) return common::last_windows_error();
    return std::unique_ptr<ServiceHandle>(std::make_unique<WindowsService>(std::move(service)));
  }

 private:
  UniqueSc manager_;
};

class WindowsServiceManager final : public ServiceManager {
 public:
  common::Result<std::unique_ptr<ServiceConnection>> connect() override {
    // The two nulls select the local machine and its active services database.
    UniqueSc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return common::last_windows_error();
    return std::unique_ptr<ServiceConnection>(std::make_unique<WindowsConnection>(std::move(manager)));
  }
};

}  // namespace

std::shared_ptr<ServiceManager> system_service_manager() {
  static const std::shared_ptr<ServiceManager> manager = std::make_shared<WindowsServiceManager>();
  return manager;
}

}  // namespace remediate::actions
