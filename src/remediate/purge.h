// The quarantine only grows as repairs back things up; once per agent start the purge removes every
// entry whose backup time, read from its name "<ns since 1970>_<name>", is more than 14 days old.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace remediate {

inline constexpr std::chrono::seconds kQuarantineRetention{1'209'600};  // 14 days

// The backup time in nanoseconds since 1970 that an entry's name starts with: the text before the
// first "_" (the whole name without one), an optional "+" then decimal digits, within 128 bits.
std::optional<unsigned __int128> quarantine_timestamp(std::string_view name);

// Removes the stale entries of `folder` as of `now`; returns the removed paths, or "reading <folder>"
// when the folder cannot be listed. Links and junctions are removed themselves, never followed.
common::Result<std::vector<std::string>> purge_stale_entries(const std::filesystem::path& folder,
                                                             std::chrono::system_clock::time_point now);

// Removes `path` and, for a real folder, everything inside it without following any link or junction
// (a link inside the quarantine may point anywhere on the machine).
std::error_code remove_without_following(const std::filesystem::path& path);

namespace windows {
// The sweep of the agent's own quarantine folder (blocking; run on the blocking pool).
common::Result<std::vector<std::string>> purge_stale_quarantine();
}  // namespace windows

// Starts the sweep on the blocking pool without waiting and logs its outcome.
void start_quarantine_purge();

}  // namespace remediate
