// The repair audit log: one JSON line per repair run, appended to "remediation-audit.jsonl" in the
// agent's data folder and never read back. Each owner (the remediate channel of a session, the
// self-service window) opens its own AuditLog on the same file; an entry is written with one append
// of the whole line, so lines of two owners or two processes never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "remediate/plan.h"

namespace remediate::audit {

// YYYY-MM-DDTHH:MM:SSZ (UTC, fraction dropped, at least four year digits); a time not later than 1970
// reads as 1970-01-01T00:00:00Z.
std::string utc_timestamp();
std::string utc_timestamp(std::chrono::system_clock::time_point time);
// Whole seconds since 1970 (any year the calendar reaches, also past the nanosecond clock's range).
std::string utc_timestamp_of_seconds(std::int64_t seconds);

// "remediation-audit.jsonl" in the data folder, or "could not determine a data directory for this
// machine". Nothing is created.
common::Result<std::filesystem::path> audit_log_path();
common::Result<std::filesystem::path> audit_log_path_in(const std::optional<std::filesystem::path>& data_dir);

// The platform's handle of the open file (a descriptor, or a HANDLE's bits).
using FileHandle = std::intptr_t;

class AuditLog {
 public:
  // Creates the parent folders ("creating {folder}") and opens the file for appending, creating it
  // ("opening {path}"). The file is shared for reading, writing and deletion with any other opener
  // and is never inherited by a child process.
  static common::Result<std::shared_ptr<AuditLog>> open(const std::filesystem::path& path);

  AuditLog(std::filesystem::path path, FileHandle file);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Writes one entry {started_at, finished_at, action_id, plan, outcome}. Never fails its caller: a
  // serialisation failure, a poisoned lock or a write failure is logged at ERROR and the entry is lost.
  void append(std::string_view action_id, const ActionPlan& plan, const Outcome& outcome,
              const std::string& started_at);

  const std::filesystem::path& path() const { return path_; }

  // Marks the lock as abandoned by a failed append; tests use it to reach the refusal.
  void mark_poisoned() { file_.mark_poisoned(); }

 private:
  std::filesystem::path path_;
  common::PoisonableMutex<FileHandle> file_;
};

// The entry's text without its line feed (keys in their fixed order, compact).
std::string entry_text(std::string_view action_id, const ActionPlan& plan, const Outcome& outcome,
                       const std::string& started_at, const std::string& finished_at);

namespace detail {
// Platform layer: open for appending (create if missing, close-on-exec / not inheritable, all sharing),
// write every byte (a short write is continued), close.
common::Result<FileHandle> open_append(const std::filesystem::path& path);
common::Status write_all(FileHandle file, std::string_view bytes);
void close_file(FileHandle file);
}  // namespace detail

}  // namespace remediate::audit
