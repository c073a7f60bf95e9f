// The console belongs to the shell that started the agent: the mode and code page the agent sets
// for its own output are given back, both, however the agent ends. These cases need a real console
// (CTest runs them on a pseudo-terminal, where wine provides one).
#include "wine/wine_support.h"

#include <gtest/gtest.h>

#include <string>

#include "common/console.h"
#include "common/wide.h"
#include "wine/console_child.h"

namespace wine_tests {

namespace {

constexpr UINT kShellCodePage = 437;

struct ConsoleState {
  DWORD mode = 0;
  UINT code_page = 0;
  bool operator==(const ConsoleState&) const = default;
};

ConsoleState console_state() {
  ConsoleState state;
  GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &state.mode);
  state.code_page = GetConsoleOutputCP();
  return state;
}

// The state a shell leaves: its own code page, no virtual-terminal processing. False without a console.
bool set_shell_state(ConsoleState* state) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return false;
  if (!SetConsoleMode(out, mode & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING}) || !SetConsoleOutputCP(kShellCodePage))
    return false;
  *state = console_state();
  return true;
}

// This program again, in its console role, on the same console; its exit code.
DWORD run_console_child(const std::wstring& ending) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + common::to_wide(kConsoleChildFlag) + L" " + ending;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return 1000;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1001;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

}  // namespace

int console_child(std::string_view ending) {
  const ConsoleState before = console_state();
  if (!common::prepare_console_output()) return 10;
  const ConsoleState prepared = console_state();
  // The child checks that it did change both, so the parent's check after its end means something.
  if (prepared.code_page != CP_UTF8 || (prepared.mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 ||
      before.code_page == CP_UTF8)
    return 11;
  if (ending == "exit_now") common::exit_now(3);
  return 0;
}

TEST(Console, ModeAndCodePageAreRestoredTogetherOnce) {
  ConsoleState shell;
  if (!set_shell_state(&shell)) GTEST_SKIP() << "standard output is no console here";
  ASSERT_TRUE(common::prepare_console_output());
  const ConsoleState prepared = console_state();
  EXPECT_EQ(prepared.code_page, static_cast<UINT>(CP_UTF8));
  EXPECT_NE(prepared.mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);

  common::restore_console_output();
  EXPECT_EQ(console_state(), shell);

  // A second call (the exit after a window's own restore) leaves what is there now alone.
  SetConsoleOutputCP(850);
  common::restore_console_output();
  EXPECT_EQ(console_state().code_page, 850u);
  SetConsoleOutputCP(kShellCodePage);
}

TEST(Console, RestoredWhenTheProcessEndsEitherWay) {
  struct Case {
    const wchar_t* ending;
    DWORD exit_code;
  } cases[] = {{L"return", 0}, {L"exit_now", 3}};
  for (const auto& c : cases) {
    ConsoleState shell;
    if (!set_shell_state(&shell)) GTEST_SKIP() << "standard output is no console here";
    EXPECT_EQ(run_console_child(c.ending), c.exit_code) << common::to_utf8(c.ending);
    EXPECT_EQ(console_state(), shell) << common::to_utf8(c.ending);
  }
}

}  // namespace wine_tests
