/*
 * Takes codes from errno and words them with strerror, keeping the number visible.
 */
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/os_error.h"

namespace common {

int last_os_error() { return errno; }

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace common
