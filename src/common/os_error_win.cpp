/*
 * Takes codes from GetLastError and words them from the system's message table, converted to UTF-8
 * and trimmed.
 */
#include <windows.h>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/wide.h"

namespace common {

int last_os_error() { return static_cast<int>(GetLastError()); }

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  // No arguments are passed, so IGNORE_INSERTS must leave placeholders such as %1 unexpanded.
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (len != 0 && buffer != nullptr) {
    text = to_utf8(std::wstring_view(buffer, len));
    // The system allocated this buffer; text holds its own copy.
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  } else {
    text = "Unknown error";
  }
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace common
