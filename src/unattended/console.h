// The console side of the password commands (console_linux.cpp: termios on the controlling terminal;
// console_win.cpp: the console API).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace unattended::console {

// Standard input is an interactive terminal (on Windows also an MSYS or Cygwin pseudo-terminal). A
// missing or invalid standard input is no terminal.
bool stdin_is_terminal();

// Shows `prompt` on the terminal itself and reads one line with echo off. The line break that ends
// the input is removed, nothing else. The error is the console's own text.
common::Result<std::string> read_hidden_line(std::string_view prompt);

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret);

}  // namespace unattended::console
