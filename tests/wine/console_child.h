// The third role of the test program: started again by a console test, it readies the console as
// the agent does and then ends the way its argument names ("return" from main, or "exit_now").
#pragma once

#include <string_view>

namespace wine_tests {

inline constexpr std::string_view kConsoleChildFlag = "--console-child";

int console_child(std::string_view ending);

}  // namespace wine_tests
