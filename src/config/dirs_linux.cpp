/*
 * Finds the configuration and data homes from the environment, trying the XDG variable first and a
 * folder under HOME next.
 */
#include "common/text.h"
#include "config/dirs.h"

namespace config {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  auto value = common::env(name);
  // An empty value counts as unset, like a relative one: XDG_CONFIG_HOME=conf with HOME=/home/u
  // gives /home/u/.config.
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> xdg_home(const char* variable, const char* fallback_under_home) {
  if (auto xdg = absolute_env(variable)) return xdg;
  if (auto home = absolute_env("HOME")) return *home / fallback_under_home;
  return std::nullopt;
}

}  // namespace

KnownFolders known_folders() {
  return KnownFolders{xdg_home("XDG_CONFIG_HOME", ".config"), xdg_home("XDG_DATA_HOME", ".local/share")};
}

}  // namespace config
