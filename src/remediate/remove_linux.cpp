#include <filesystem>

#include "remediate/purge.h"

namespace remediate {
namespace fs = std::filesystem;

std::error_code remove_without_following(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) return ec;
  if (fs::is_directory(status)) {
    // Only a real folder is entered; a link to one is removed below as the link itself.
    for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (auto child = remove_without_following(it->path())) return child;
    }
    if (ec) return ec;
  }
  fs::remove(path, ec);
  return ec;
}

}  // namespace remediate
