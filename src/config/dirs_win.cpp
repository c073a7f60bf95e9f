#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "config/dirs.h"

namespace config {
namespace {

// The folder's path without asking the shell to create it.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && raw != nullptr) result = std::filesystem::path(std::wstring(raw));
  CoTaskMemFree(raw);  // also required after a failure
  return result;
}

}  // namespace

KnownFolders known_folders() {
  return KnownFolders{known_folder(FOLDERID_RoamingAppData), known_folder(FOLDERID_LocalAppData)};
}

}  // namespace config
