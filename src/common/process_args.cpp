#include "common/process_args.h"

#include <algorithm>

namespace common {
namespace {
std::vector<std::string>& storage() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_process_args(std::vector<std::string> args) { storage() = std::move(args); }
const std::vector<std::string>& process_args() { return storage(); }

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

bool is_session_worker() { return has_arg(process_args(), "--session-worker"); }

}  // namespace common
