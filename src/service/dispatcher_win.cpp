#include <windows.h>

#include <atomic>

#include "common/os_error.h"
#include "service/dispatcher.h"
#include "service/service_main.h"

namespace service {
namespace {

// The dispatcher returns as soon as the service has reported itself stopped, while the service main
// still writes its last log line on its own thread: the process must not end under that line.
std::atomic<bool> g_service_main_entered{false};
HANDLE g_service_main_done = nullptr;

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  g_service_main_entered = true;
  service_main(argc, argv);
  SetEvent(g_service_main_done);
}

}  // namespace

common::Status run_service_dispatcher() {
  static wchar_t name[] = L"VelkarionAgent";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main_entry}, {nullptr, nullptr}};
  g_service_main_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!StartServiceCtrlDispatcherW(table)) {
    return common::Error(common::os_error_text(common::last_os_error()))
        .context("starting the service dispatcher; --service is only for the SCM to invoke");
  }
  if (g_service_main_entered && g_service_main_done != nullptr) WaitForSingleObject(g_service_main_done, INFINITE);
  return common::ok();
}

}  // namespace service
