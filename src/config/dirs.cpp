#include "config/dirs.h"

namespace config {

std::optional<ProjectDirs> project_dirs_from(const KnownFolders& known) {
  if (!known.roaming || !known.local) return std::nullopt;
  std::filesystem::path project = *known.roaming / kOrganisation / kApplication;
  return ProjectDirs{project / "config", project / "data"};
}

std::optional<ProjectDirs> project_dirs() { return project_dirs_from(known_folders()); }

std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace config
