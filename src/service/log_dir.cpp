#include "service/log_dir.h"

#include <system_error>

#include <fmt/format.h>

#include "common/text.h"

namespace service {

std::string default_program_data() {
#ifdef _WIN32
  return "C:\\ProgramData";
#else
  return "/var/lib";
#endif
}

common::Result<std::filesystem::path> log_dir_under(const std::optional<std::string>& program_data) {
  // operator/ adds no separator after a base that already ends in one; an empty base gives a relative
  // path under the current folder.
  std::filesystem::path dir = std::filesystem::path(program_data ? *program_data : default_program_data()) /
                              kProductTitle / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return common::Error(ec.message()).context(fmt::format("creating the log directory {}", dir.string()));
  }
  return dir;
}

common::Result<std::filesystem::path> log_dir() { return log_dir_under(common::env_unicode("ProgramData")); }

}  // namespace service
