// The file operations of the inbox and of file retrieval, over each system's own calls: wide paths on
// Windows, POSIX descriptors on Linux. Error texts are the system's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/wide.h"

namespace transfer {

// A path from the viewer's UTF-8 text, used as given, and a path (or one name) as UTF-8 where what
// cannot be converted becomes U+FFFD: the conversions every module shares.
using common::path_from_utf8;
inline std::string path_to_utf8(const std::filesystem::path& path) { return common::path_utf8_lossy(path); }

// TargetExists: something is at the new name. Replaced: the entry at the old name is no longer the
// file that was opened there.
enum class RenameOutcome { Renamed, TargetExists, Replaced };
// Replaced: the entry at the name is no longer the file that was opened there, and is left as it is.
enum class RemoveOutcome { Removed, Replaced };

// A file open for writing: a partial file of the inbox.
class OutputFile {
 public:
  // Creates a new file; nothing when anything already exists at the path (a file, a folder, a link,
  // even one whose target is missing), which is never opened, truncated or followed. While it is open
  // other programs may read, write and delete it.
  static common::Result<std::optional<OutputFile>> create(const std::filesystem::path& path);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { close(); }

  // Appends every byte or fails with the system's text.
  common::Status write(std::span<const std::uint8_t> bytes);

  // Moves this open file from `at` to `to`, never over an existing entry at `to`. Since other programs
  // may rename and delete the file while it is open, the entry at `at` is first compared with this
  // file: another file, a link or nothing there gives Replaced and nothing is renamed.
  common::Result<RenameOutcome> rename_from(const std::filesystem::path& at, const std::filesystem::path& to);
  // Deletes this open file from `at`, but only while the entry there is still this file (not another
  // file, a link or nothing): whatever another program put at the name is never deleted. Close the
  // file afterwards; on Windows the deletion takes effect then.
  common::Result<RemoveOutcome> remove_from(const std::filesystem::path& at);
  void close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// A file open for reading: the file of a get.
class InputFile {
 public:
  static common::Result<InputFile> open(const std::filesystem::path& path);

  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { close(); }

  // Up to buffer.size() bytes; 0 at the end of the file.
  common::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  void close();

 private:
  explicit InputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace transfer
