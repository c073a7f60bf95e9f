/*
 * Finds the quarantine folder below the agent's data folder and creates it on demand;
 * quarantine_dir looks up the data folder and quarantine_dir_in does the work for whatever folder
 * it is given.
 */
#include "remediate/quarantine.h"

#include <system_error>

#include "common/wide.h"
#include "config/dirs.h"

namespace remediate {
namespace fs = std::filesystem;

common::Result<fs::path> quarantine_dir_in(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return common::Error("could not determine a data directory for this machine");
  fs::path folder = *data_dir / "quarantine";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Checks the result itself, so that something other than a folder under this name gives an
  // error.
  if (!ec && !fs::is_directory(folder)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return common::Error(ec.message()).context("creating " + common::path_utf8_lossy(folder));
  return folder;
}

}  // namespace remediate

namespace remediate {

common::Result<std::filesystem::path> quarantine_dir() {
  auto dirs = config::project_dirs();
  return quarantine_dir_in(dirs ? std::optional<std::filesystem::path>(dirs->data_dir) : std::nullopt);
}

}  // namespace remediate
