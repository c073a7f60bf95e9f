// The platform side of replacing the credentials file (owner_file_linux.cpp / owner_file_win.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace config {

// What tells one version of a file from another: which file it is (device and inode; on Windows the
// volume serial number and the file index), when it was last written (in the platform's own ticks)
// and how long it is. A save renames a new file over the old one, so a new version is a new identity
// even when its time and size match the old one's.
struct FileStamp {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::int64_t modified = 0;
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`; nothing when no file is there. A file whose details cannot be read
// gives the all-zero stamp, which differs from every readable version's.
std::optional<FileStamp> stamp_of_file(const std::filesystem::path& path);

// Creates a new file at `path`, failing when any file (or link) is already there, accessible by the
// current user only from the moment it exists; writes `bytes` and closes it. Returns the file's stamp,
// taken from the open file after the last write. A file that could not be written completely is
// removed. The error is the operating system's text.
common::Result<FileStamp> write_new_owner_only_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of the file at `path`, read while others may rename a new file over it or remove
// it (on Windows a plain open would make their replacing rename fail); nothing when it cannot be
// opened or read (no file, a folder, no access).
std::optional<std::string> read_file_shared(const std::filesystem::path& path);

// Renames `from` over `to`, replacing an existing file. The error is the operating system's text.
common::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace config
