/*
 * Asks whether standard input is a terminal, and reads one line from the Windows console with echo
 * off. The reader opens CONIN$ and CONOUT$ itself, so it reaches the console even when the
 * standard streams are redirected. The console works in UTF-16: the prompt is widened on its way
 * out and the typed line becomes UTF-8 on its way back. The returned string still holds the
 * secret, and wipe() is there for the caller to clear it after use.
 */
#include <windows.h>

#include "common/handle_win.h"

#include <memory>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/wide.h"
#include "unattended/console.h"

namespace unattended::console {
namespace {

common::Error last_error() { return common::last_windows_error(); }
using common::UniqueHandle;

UniqueHandle open_console(const wchar_t* name, DWORD access) {
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null, so it is mapped to
  // nullptr for the callers' `!in` and `!out` tests.
  HANDLE h = CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// MSYS and Cygwin terminals are named pipes such as "\msys-1888ae32e00d56aa-pty0-from-master".
bool is_msys_pty(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO ends in a variable-length name, so room for MAX_PATH more characters is added;
  // a longer name fails the call and counts as no terminal.
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t));
  if (!GetFileInformationByHandleEx(h, FileNameInfo, buffer.data(), static_cast<DWORD>(buffer.size())))
    return false;
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  // FileNameLength is in bytes, not characters.
  std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  bool msys = name.rfind(L"\\msys-", 0) == 0 || name.rfind(L"\\cygwin-", 0) == 0;
  return msys && name.find(L"-pty") != std::wstring_view::npos;
}

void wipe_wide(std::wstring& secret) {
  // Writing through volatile keeps the compiler from dropping stores to a string that is about to
  // be emptied.
  volatile wchar_t* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace

bool stdin_is_terminal() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // This succeeds only for a real console handle, so a redirected file fails here and then fails
  // the pipe test too.
  if (GetConsoleMode(h, &mode)) return true;
  return is_msys_pty(h);
}

common::Result<std::string> read_hidden_line(std::string_view prompt) {
  UniqueHandle in = open_console(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
  if (!in) return last_error();
  UniqueHandle out = open_console(L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  if (!out) return last_error();
  DWORD saved = 0;
  if (!GetConsoleMode(in.get(), &saved)) return last_error();
  DWORD hidden = (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
  // Echo goes off before the prompt shows, so nothing typed after it is ever displayed.
  if (!SetConsoleMode(in.get(), hidden)) return last_error();
  // Declared after `in`, so it is destroyed first and the saved mode is put back while the handle
  // is still open, on every return below.
  struct Restore {
    HANDLE h;
    DWORD mode;
    ~Restore() { SetConsoleMode(h, mode); }
  } restore{in.get(), saved};

  std::wstring wide_prompt = common::to_wide(prompt);
  DWORD shown = 0;
  if (!WriteConsoleW(out.get(), wide_prompt.data(), static_cast<DWORD>(wide_prompt.size()), &shown, nullptr))
    return last_error();

  std::wstring line;
  wchar_t buffer[256];
  // A line longer than the buffer arrives in pieces, so reading goes on until the line feed.
  while (line.empty() || line.back() != L'\n') {
    DWORD got = 0;
    if (!ReadConsoleW(in.get(), buffer, 256, &got, nullptr)) {
      wipe_wide(line);
      return last_error();
    }
    // A read can succeed with no characters; without this exit the loop could spin forever.
    if (got == 0) {
      wipe_wide(line);
      return common::Error("the input ended before the line was complete");
    }
    line.append(buffer, got);
  }
  SecureZeroMemory(buffer, sizeof buffer);
  // With echo off the console does not move to the next line by itself.
  WriteConsoleW(out.get(), L"\r\n", 2, &shown, nullptr);
  // The loop ended on a line feed, so there is one to remove.
  line.pop_back();
  if (!line.empty() && line.back() == L'\r') line.pop_back();  // CR LF is one line break
  std::string utf8 = common::to_utf8(line);
  wipe_wide(line);
  return utf8;
}

void wipe(std::string& secret) {
  // Zeroing must come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite.
  SecureZeroMemory(secret.data(), secret.size());
  secret.clear();
}

}  // namespace unattended::console
