#include <windows.h>

#include <filesystem>
#include <system_error>

#include "remediate/purge.h"

namespace remediate {
namespace fs = std::filesystem;

// A junction or symbolic link is a reparse point: it is removed as the link (RemoveDirectoryW for a
// directory link, DeleteFileW for a file link) and never entered.
std::error_code remove_without_following(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return {static_cast<int>(GetLastError()), std::system_category()};
  const bool directory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && directory) {
    std::error_code ec;
    for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (auto child = remove_without_following(it->path())) return child;
    }
    if (ec) return ec;
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  BOOL ok = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok) return {static_cast<int>(GetLastError()), std::system_category()};
  return {};
}

}  // namespace remediate
