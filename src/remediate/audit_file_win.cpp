#include <windows.h>

#include "common/os_error.h"
#include "common/wide.h"
#include "remediate/audit.h"

namespace remediate::audit::detail {

common::Result<FileHandle> open_append(const std::filesystem::path& path) {
  // Append data only: every WriteFile lands at the current end of the file, also with other openers.
  // Not inheritable, so no repair tool the agent starts holds the log open.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::Error(common::os_error_text(static_cast<int>(GetLastError())));
  return reinterpret_cast<FileHandle>(h);
}

common::Status write_all(FileHandle file, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return common::Error(common::os_error_text(static_cast<int>(GetLastError())));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

void close_file(FileHandle file) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace remediate::audit::detail
