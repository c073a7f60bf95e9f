// The platform side of replacing the credentials file (owner_file_linux.cpp / owner_file_win.cpp).
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace config {

// Creates `path` afresh, accessible by the current user only from the moment it exists, writes
// `bytes` and closes it. A file left at `path` (a stale temporary from a failed save) is removed
// first, so its old permissions never carry over. The error is the operating system's text.
common::Status write_owner_only_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to`, replacing an existing file. The error is the operating system's text.
common::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace config
