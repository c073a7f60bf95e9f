// Linux: the temporary folder is TMPDIR, else the system default; the Windows tools do not exist.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "common/text.h"
#include "config/dirs.h"
#include "remediate/tool_folder.h"
#include "remediate/windows_actions.h"

namespace remediate {

std::optional<std::string> system_tool_path(std::string_view) { return std::nullopt; }

namespace actions {

std::filesystem::path system_temp_folder() {
  auto tmpdir = common::env("TMPDIR");
  if (tmpdir && !tmpdir->empty()) return *tmpdir;
  return P_tmpdir;
}

UnsafeFolders system_unsafe_folders() {
  UnsafeFolders unsafe;
  unsafe.shared = {P_tmpdir, "/var/tmp"};
  auto home = common::env("HOME");
  if (home && !home->empty()) {
    unsafe.contained.emplace_back(*home);
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    unsafe.contained.emplace_back(pw->pw_dir);
  }
  if (auto dirs = config::project_dirs()) unsafe.contained.push_back(dirs->data_dir);
  return unsafe;
}

}  // namespace actions
}  // namespace remediate
