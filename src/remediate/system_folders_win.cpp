// Windows: the tools live in the system folder, and the temporary folder is the one the system
// reports (GetTempPath2W where this kernel32 has it, else GetTempPathW).
#include <windows.h>
#include <shlobj.h>

#include <cstdio>

#include "common/wide.h"
#include "config/dirs.h"
#include "remediate/tool_folder.h"
#include "remediate/windows_actions.h"

namespace remediate {

namespace {

std::optional<std::wstring> system_folder() {
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  // On success the count leaves out the terminator; when the buffer is too small it is the size
  // needed. A value of MAX_PATH or more therefore means that the buffer holds no usable path.
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return std::wstring(buffer, n);
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw) out = std::filesystem::path(raw);
  // The buffer must be freed whether the call succeeded or not, and freeing null does nothing.
  CoTaskMemFree(raw);
  return out;
}

}  // namespace

std::optional<std::string> system_tool_path(std::string_view tool) {
  auto folder = system_folder();
  if (!folder) return std::nullopt;
  // Starting from the full system folder keeps the PATH search out of it. Whether the file exists
  // is not checked here.
  std::wstring path = *folder;
  if (tool == "powershell") {
    path += L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  } else {
    path += L"\\" + common::to_wide(tool) + L".exe";
  }
  return common::to_utf8(path);
}

namespace actions {

std::filesystem::path system_temp_folder() {
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Looked up at run time, once, because a direct import would keep the program from loading where
  // kernel32 lacks the function.
  static const GetTempPath2 get_temp_path2 = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<GetTempPath2>(GetProcAddress(kernel32, "GetTempPath2W")) : nullptr;
  }();
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buffer) : GetTempPathW(MAX_PATH + 1, buffer);
  // The buffer has room for MAX_PATH characters and the terminator, so n == MAX_PATH is still a
  // whole path. The empty path given on failure is refused by temp_folder_refusal.
  if (n == 0 || n > MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, n));
}

UnsafeFolders system_unsafe_folders() {
  UnsafeFolders unsafe;
  if (auto profile = known_folder(FOLDERID_Profile)) unsafe.contained.push_back(*profile);
  wchar_t windows[MAX_PATH];
  UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n > 0 && n < MAX_PATH) unsafe.contained.emplace_back(std::wstring(windows, n));
  if (auto dirs = config::project_dirs()) unsafe.contained.push_back(dirs->data_dir);
  return unsafe;
}

}  // namespace actions
}  // namespace remediate
