#include "service/log_dir.h"

#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "common/wide.h"

namespace service {

std::string default_program_data() {
#ifdef _WIN32
  return "C:\\ProgramData";
#else
  return "/var/lib";
#endif
}

std::optional<std::string> folder_refusal(bool privileged, const std::filesystem::path& folder,
                                          const FolderFacts& facts) {
  if (!privileged) return std::nullopt;
  if (facts.is_link) return fmt::format("{} is a link, not a folder of its own", common::path_utf8_lossy(folder));
  if (!facts.trusted_owner)
    return fmt::format("{} belongs to neither the system nor the administrators", common::path_utf8_lossy(folder));
  return std::nullopt;
}

namespace {

common::Error creation_error(std::error_code ec, const std::filesystem::path& dir) {
  if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
  return common::Error(ec.message()).context(fmt::format("creating the log directory {}", common::path_utf8_lossy(dir)));
}

// Makes one level and checks it before anything goes inside it.
common::Status make_checked(const std::filesystem::path& folder, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
  if (ec) return creation_error(ec, dir);
  auto facts = folder_facts(folder);
  if (!facts) return std::move(facts.error()).context(fmt::format("creating the log directory {}", common::path_utf8_lossy(dir)));
  if (auto refused = folder_refusal(true, folder, *facts))
    return common::Error(*refused).context(fmt::format("creating the log directory {}", common::path_utf8_lossy(dir)));
  if (!std::filesystem::is_directory(folder, ec)) return creation_error(ec, dir);
  return common::ok();
}

}  // namespace

common::Result<std::filesystem::path> log_dir_under(const std::optional<std::string>& program_data) {
  // operator/ adds no separator after a base that already ends in one; an empty base gives a relative
  // path under the current folder.
  std::filesystem::path base = common::path_from_utf8(program_data ? *program_data : default_program_data());
  std::filesystem::path product = base / kProductTitle;
  std::filesystem::path dir = product / "logs";
  std::error_code ec;
  if (!running_privileged()) {
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) return creation_error(ec, dir);
    return dir;
  }
  if (!base.empty()) {
    std::filesystem::create_directories(base, ec);
    if (ec) return creation_error(ec, dir);
  }
  if (auto r = make_checked(product, dir); !r) return r.error();
  if (auto r = make_checked(dir, dir); !r) return r.error();
  return dir;
}

common::Result<std::filesystem::path> log_dir() { return log_dir_under(common::env_unicode("ProgramData")); }

}  // namespace service
