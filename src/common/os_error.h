// The operating system's text for an error code, in the agent's usual form "<text> (os error N)".
#pragma once

#include <string>

namespace common {

// The calling thread's last error (GetLastError on Windows, errno elsewhere).
int last_os_error();
std::string os_error_text(int code);

}  // namespace common
