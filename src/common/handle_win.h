// Windows-only helpers shared by the *_win.cpp seams (never included by portable code).
#pragma once

#include <windows.h>

#include <memory>

#include "common/os_error.h"
#include "common/result.h"

namespace common {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
// A kernel handle closed when it goes out of scope.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The calling thread's last Windows error as an Error.
inline Error last_windows_error() { return Error(os_error_text(static_cast<int>(GetLastError()))); }

}  // namespace common
