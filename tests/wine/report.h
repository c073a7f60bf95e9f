// The second role of the test program: started again by a test with a chosen environment and
// command line, it writes what a new process of the agent reads from them, one "NAME=value" line
// each, as UTF-8 bytes on standard output.
#pragma once

#include <string_view>

namespace wine_tests {

inline constexpr std::string_view kReportFlag = "--report-process-text";

int report_process_text(int argc, char** argv);

}  // namespace wine_tests
