// The credentials file "credentials.json" in the configuration folder: what the signaling server
// issued to this machine, its optional unattended-password hash and the recovery details of a ticket
// link. All of the agent reads and writes it through these functions only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/dirs.h"
#include "config/owner_file.h"

namespace config {

inline constexpr const char* kCredentialsFileName = "credentials.json";

// Members in file order.
struct Credentials {
  std::string device_id;
  std::string device_secret;
  std::optional<std::string> unattended_hash;  // PHC string of the unattended password
  bool recovery_enabled = false;
  std::optional<std::string> recovery_ticket_id;
  std::optional<std::string> recovery_username;

  bool operator==(const Credentials&) const = default;
};

// <configuration folder>/credentials.json, creating the configuration folder (and its parents) first.
common::Result<std::filesystem::path> credentials_path();
// The same for an explicit folder set (nothing: no folder set could be determined).
common::Result<std::filesystem::path> credentials_path_in(const std::optional<ProjectDirs>& dirs);

// The record in the file, or nothing. Never fails: a missing or unreadable file reads as "not
// registered" (a malformed or incomplete one with a WARN), so the caller registers again.
std::optional<Credentials> load_credentials(const std::filesystem::path& path);
// The same, except that a file which is there but cannot be read (no permission, a folder in its
// place, an I/O error) is an error instead of no record.
common::Result<std::optional<Credentials>> read_credentials(const std::filesystem::path& path);

// Writes the record to a new file of this save's own beside the target ("<name>.<unique>.tmp"), then
// renames it over the target, so a reader sees the old or the new file, never a partial one, and two
// savers never spoil each other's file: the later rename wins as a whole. Both files are readable by
// the owner only: they hold the device secret. A temporary file that was not renamed is removed.
common::Status save_credentials(const Credentials& credentials, const std::filesystem::path& path);
// The same, returning the stamp of the file written, taken before the rename: what the file at `path`
// shows for as long as nobody else replaces it.
common::Result<FileStamp> save_credentials_stamped(const Credentials& credentials, const std::filesystem::path& path);

// The file's text: one member per line, two-space indent, no line break after the closing brace.
common::Result<std::string> encode_credentials(const Credentials& credentials);
// The record from the file's text; the error text is what the WARN shows.
common::Result<Credentials> decode_credentials(std::string_view text);

}  // namespace config
