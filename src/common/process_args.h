// The process's arguments as given (program path first). Flags are matched by exact equality
// wherever they stand; worker mode is never stored, callers ask is_session_worker().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

// The arguments the process was started with, as UTF-8 (process_args_linux.cpp / _win.cpp). Windows
// reads the wide command line, because main's argv is in the ANSI code page and turns every
// character outside it into "?"; Linux takes argv as it is.
std::vector<std::string> command_line_args(int argc, char** argv);

void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

bool has_arg(const std::vector<std::string>& args, std::string_view flag);
// "--session-worker" among the process's arguments.
bool is_session_worker();

}  // namespace common
