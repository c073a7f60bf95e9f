#include <windows.h>

#include "common/os_error.h"
#include "service/dispatcher.h"
#include "service/service_main.h"

namespace service {
namespace {

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) { service_main(argc, argv); }

}  // namespace

common::Status run_service_dispatcher() {
  static wchar_t name[] = L"VelkarionAgent";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main_entry}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    return common::Error(common::os_error_text(common::last_os_error()))
        .context("starting the service dispatcher; --service is only for the SCM to invoke");
  }
  return common::ok();
}

}  // namespace service
