// Files the viewer sends to the machine: the inbox folder in the user's Downloads, the checks on the
// announced size and the proposed name, the choice of a free name, the "<name>.partial" file the bytes
// go to, "progress", and how a file is finished, cancelled or given up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "transfer/file_io.h"
#include "transfer/messages.h"

namespace transfer::service {

// The largest announced size (2 GiB; exactly this much is allowed).
inline constexpr std::uint64_t kInboxLimit = 2'147'483'648;
// The longest accepted name, in code points.
inline constexpr std::size_t kMaxNameChars = 180;
inline constexpr int kMaxClashNumber = 9'999;
// The most files of one channel received at once (each holds an open file); a further put is refused.
inline constexpr std::size_t kMaxFilesInFlight = 64;

inline constexpr std::string_view kFileEmpty = "the file is empty";
inline constexpr std::string_view kFileTooLarge = "the file is larger than the 2 GB limit";
inline constexpr std::string_view kTooManyFiles = "too many files are being received at once";

// Log target of the transfer service.
inline constexpr std::string_view kTarget = "velkarion_connect_agent::transfer::service";
// The channel's label, for the lines that name it.
inline constexpr std::string_view kLabel = "transfer";

struct IncomingFile {
  std::string id;
  // The accepted name, for a new free-name search should the final path be taken when it is done.
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::filesystem::path partial_path;
  std::filesystem::path final_path;
  OutputFile file;
  std::uint8_t last_percent = 0;
};

// Per channel: the files being received by id, and the id that binary frames belong to.
using Files = common::PoisonableMutex<std::map<std::string, IncomingFile>>;
using Current = common::PoisonableMutex<std::optional<std::string>>;

// "USERPROFILE", or "HOME" when that is missing or not UTF-8.
std::optional<std::filesystem::path> profile_dir();
// "<profile>/Downloads/Velkarion AI Dunmarle".
std::filesystem::path inbox_dir(const std::filesystem::path& profile);

// The refusal text "{reason} ({name})" for a name the inbox does not take.
std::optional<std::string> check_name(std::string_view name);

// The final path for `name` in `folder`: the name itself, else "{stem} ({n}).{ext}" for the first free
// n up to 9,999, else "{stem}.partial". A path counts as taken when any entry (a link too) exists there
// or at that path followed by ".partial", or when it is in `held` (the final paths of other files in
// flight). Nothing when even the last is taken.
std::optional<std::filesystem::path> free_final_path(const std::filesystem::path& folder, std::string_view name,
                                                     const std::vector<std::filesystem::path>& held);

// Checks the size and the name, creates the inbox folder and the partial file, always as a new file.
// The error's message is the refusal text for the viewer. `held`: final paths of other files in flight.
common::Result<IncomingFile> create_inbox_file(std::string id, std::string name, std::uint64_t size,
                                               const std::vector<std::filesystem::path>& held);

// The steps of each frame kind; each gives the reply to send, if any.
std::optional<TransferReply> put_file(Files& files, Current& current, const Request::Put& put);
std::optional<TransferReply> receive_chunk(Files& files, Current& current, std::span<const std::uint8_t> bytes);
TransferReply finish_incoming(Files& files, const std::string& id);
TransferReply done_file(Files& files, Current& current, const std::string& id);
void cancel_file(Files& files, Current& current, const std::string& id);
// Removes the file, closes it and deletes its partial file while that is still the file written here
// (a failure to delete is ignored).
void abandon(Files& files, const std::string& id);

}  // namespace transfer::service
