#include <windows.h>

#include <cstdlib>

#include "main/console.h"

namespace app {

namespace {

UINT g_previous_output_cp = 0;

void restore_output_cp() { SetConsoleOutputCP(g_previous_output_cp); }

}  // namespace

bool prepare_console_output() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // Not a console (a file or a pipe): the bytes stay UTF-8 and nothing interprets them here.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return true;
  // The console is the whole window's, shared with the shell that started us: give its code page back.
  UINT previous = GetConsoleOutputCP();
  if (previous != CP_UTF8 && previous != 0 && SetConsoleOutputCP(CP_UTF8)) {
    g_previous_output_cp = previous;
    std::atexit(restore_output_cp);
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace app
