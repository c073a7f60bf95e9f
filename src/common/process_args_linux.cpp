#include "common/process_args.h"

namespace common {

std::vector<std::string> command_line_args(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace common
