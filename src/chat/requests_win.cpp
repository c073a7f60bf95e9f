// Windows ends of the page requests: commands through cmd.exe, addresses through the shell's "open".
// Our header first: the channel header brings Asio, which must see Winsock before <windows.h>.
#include "chat/requests.h"

#include <windows.h>
#include <shellapi.h>

#include "common/handle_win.h"
#include "common/wide.h"

namespace chat {

common::Result<common::ChildOutput> run_system_command(const std::string& command) {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return common::last_windows_error();
  std::wstring system_folder(folder, length);
  common::ChildRequest request;
  // By its full path as the application: never searched for in the agent's folder or on PATH.
  request.program = common::to_utf8(system_folder + L"\\cmd.exe");
  request.raw_command_line = cmd_command_line(system_folder, command);
  request.input = common::ChildInput::Empty;
  request.hide_console_window = true;
  request.keep_bytes = kKeptCommandOutput;
  auto ran = common::run_child(request, std::nullopt, common::AtLimit::LeaveRunning);
  if (!ran) return std::move(ran).error();
  return std::move(**ran);
}

common::Status launch_url_with_system(const std::string& url) {
  std::wstring wide = common::to_wide(url);
  HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values above 32 mean success; the others are the shell's error codes.
  if (reinterpret_cast<INT_PTR>(result) <= 32) return common::last_windows_error();
  return common::ok();
}

}  // namespace chat
