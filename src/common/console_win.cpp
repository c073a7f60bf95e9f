#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "common/console.h"

namespace common {

namespace {

// What the console had before prepare_console_output changed it; both are given back in one step.
struct SavedConsole {
  HANDLE output = nullptr;
  DWORD mode = 0;
  UINT code_page = 0;  // 0: unknown, left as it is
};

SavedConsole g_saved;                          // written before g_restore_pending is set
std::atomic<bool> g_restore_pending{false};

void restore_at_exit() { restore_console_output(); }

}  // namespace

bool prepare_console_output() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // Not a console (a file or a pipe): the bytes stay UTF-8 and nothing interprets them here.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return true;
  const UINT code_page = GetConsoleOutputCP();
  const bool code_page_changed = code_page != CP_UTF8 && code_page != 0 && SetConsoleOutputCP(CP_UTF8);
  bool escapes_obeyed = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  bool mode_changed = false;
  if (!escapes_obeyed) {
    mode_changed = SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    escapes_obeyed = mode_changed;
  }
  if ((code_page_changed || mode_changed) && !g_restore_pending.load()) {
    g_saved = SavedConsole{out, mode, code_page_changed ? code_page : 0};
    g_restore_pending.store(true);
    std::atexit(restore_at_exit);
  }
  return escapes_obeyed;
}

void restore_console_output() {
  // Once: the exit path and a window's immediate exit may both get here.
  if (!g_restore_pending.exchange(false)) return;
  SetConsoleMode(g_saved.output, g_saved.mode);
  if (g_saved.code_page != 0) SetConsoleOutputCP(g_saved.code_page);
}

}  // namespace common
