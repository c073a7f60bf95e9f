// The process's arguments as given (program path first). Flags are matched by exact equality
// wherever they stand; worker mode is never stored, callers ask is_session_worker().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

bool has_arg(const std::vector<std::string>& args, std::string_view flag);
// "--session-worker" among the process's arguments.
bool is_session_worker();

}  // namespace common
