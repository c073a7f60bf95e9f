/*
 * Builds the folder pair from the platform's known folders; both results lie under roaming, while
 * local only has to be present.
 */
#include "config/dirs.h"

namespace config {

std::optional<ProjectDirs> project_dirs_from(const KnownFolders& known) {
  if (!known.roaming || !known.local) return std::nullopt;
  std::filesystem::path project = *known.roaming / kOrganisation / kApplication;
  return ProjectDirs{project / "config", project / "data"};
}

std::optional<ProjectDirs> project_dirs() { return project_dirs_from(known_folders()); }

}  // namespace config
