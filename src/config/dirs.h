// The program's per-user folders: a configuration folder (the credentials file) and a data folder
// (the remediation audit log and quarantine), both inside one project folder
// <roaming>/velkarion/velkarion-connect-agent. Resolving them creates nothing on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace config {

inline constexpr const char* kOrganisation = "velkarion";
inline constexpr const char* kApplication = "velkarion-connect-agent";

struct ProjectDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
};

// The user's two application-data folders as the platform reports them; each is nothing when it
// cannot be determined. Windows: the RoamingAppData and LocalAppData known folders. Linux: the XDG
// configuration and data homes ($XDG_CONFIG_HOME or ~/.config, $XDG_DATA_HOME or ~/.local/share; a
// relative XDG value is ignored, as the XDG rules say).
struct KnownFolders {
  std::optional<std::filesystem::path> roaming;
  std::optional<std::filesystem::path> local;
};

// Asks the platform (the seam: dirs_linux.cpp / dirs_win.cpp). Never creates a folder.
KnownFolders known_folders();

// The folder set, present only when both known folders are.
std::optional<ProjectDirs> project_dirs_from(const KnownFolders& known);
std::optional<ProjectDirs> project_dirs();

}  // namespace config
