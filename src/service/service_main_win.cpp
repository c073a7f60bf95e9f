#include <windows.h>

#include "service/service_main.h"

namespace service {
namespace {
SERVICE_STATUS_HANDLE g_status_handle = nullptr;

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}
}  // namespace

// Reports the service stopped at once: the supervisor is not part of this build yet.
void service_main(unsigned long, wchar_t**) {
  g_status_handle = RegisterServiceCtrlHandlerExW(L"VelkarionAgent", control_handler, nullptr);
  if (g_status_handle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = 1;
  SetServiceStatus(g_status_handle, &status);
}

}  // namespace service
