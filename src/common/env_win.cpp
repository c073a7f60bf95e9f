#include <windows.h>

#include "common/text.h"
#include "common/wide.h"

namespace common {

namespace {

// The variable's wide value read live from the process environment; nothing when it is unset.
std::optional<std::wstring> env_wide(const char* name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // 0 is both "unset" and "set but empty"; only the error tells them apart.
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // Too small a buffer gives the size needed, its terminating zero included.
    if (n >= value.size()) {
      value.resize(n);
      continue;
    }
    value.resize(n);
    return value;
  }
}

}  // namespace

std::optional<std::string> env(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return to_utf8(*value);
}

std::optional<std::string> env_unicode(const char* name) {
  auto value = env_wide(name);
  if (!value || !is_valid_utf16(*value)) return std::nullopt;
  return to_utf8(*value);
}

}  // namespace common
