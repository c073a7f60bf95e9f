// The one report a failed role or mode writes to standard error.
#pragma once

#include <string>

#include "common/result.h"

namespace app {

// "Error: <outermost>", then for causes a blank line, "Caused by:" and one line per cause: indented by
// four spaces when there is one, numbered from 0 in a five-column field when there are more. Later
// lines of a multi-line cause line up with its first character. Ends with a newline.
std::string format_error_report(const common::Error& error);

}  // namespace app
