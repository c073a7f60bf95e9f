#include <windows.h>

#include "common/wide.h"
#include "session/thread_name.h"

namespace session::detail {

void name_capture_thread() {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so older systems still run.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide = common::to_wide(kCaptureThreadName);
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace session::detail
