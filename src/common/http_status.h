// The status line texts of HTTP answers, as error messages show them.
#pragma once

#include <string>

namespace common {

// "401 Unauthorized"; "<unknown status code>" after the number for a code without a reason phrase.
std::string status_text(long status);

}  // namespace common
