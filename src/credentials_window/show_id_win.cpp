#include <windows.h>

#include <string>

#include "common/os_error.h"
#include "common/wide.h"
#include "credentials_window/message_box.h"
#include "credentials_window/show_id.h"
#include "service/log_dir.h"

namespace credentials_window {

std::string pipe_path() { return "\\\\.\\pipe\\VelkarionAIConnect.ShowId"; }

common::Status send_show_id_request() {
  std::wstring path = common::to_wide(pipe_path());
  HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    return common::Error(worker_unreachable_error(common::os_error_text(common::last_os_error())));
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    int err = common::last_os_error();
    CloseHandle(pipe);
    return common::Error(worker_unreachable_error(common::os_error_text(err)));
  }
  const char request = '1';
  DWORD remaining = 1;
  common::Status status;
  while (remaining > 0) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD written = 0;
    if (!WriteFile(pipe, &request, remaining, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        status = common::Error(common::os_error_text(common::last_os_error()));
        break;
      }
    }
    if (!GetOverlappedResult(pipe, &ov, &written, TRUE)) {
      status = common::Error(common::os_error_text(common::last_os_error()));
      break;
    }
    remaining -= written;
  }
  CloseHandle(event);
  CloseHandle(pipe);
  return status;
}

namespace detail {

void run_message_box(const std::string& text) {
  std::wstring body = common::to_wide(text);
  std::wstring caption = common::to_wide(service::kProductTitle);
  MessageBoxW(nullptr, body.c_str(), caption.c_str(), MB_TOPMOST | MB_ICONINFORMATION);
}

}  // namespace detail

}  // namespace credentials_window
