// The repair executor: every approved repair runs through the same safeguards, in a fixed order: the
// start time, a System Restore point for medium and high risk, backups of every touched file (moved
// into the quarantine folder) and registry key (exported there), apply, verify, and one audit line
// whatever happened. Nothing is rolled back; the outcome lists the backups so people can restore them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "remediate/audit.h"
#include "remediate/catalog.h"
#include "remediate/plan.h"

namespace remediate {

// The variable of powershell's environment that carries the restore point's title: the title is never
// part of the command text, so no quote or dash in it can end the string and add commands.
inline constexpr std::string_view kRestorePointTitleVariable = "VCA_RESTORE_POINT_TITLE";
inline constexpr std::string_view kCheckpointCommand =
    "Checkpoint-Computer -Description $env:VCA_RESTORE_POINT_TITLE -RestorePointType 'MODIFY_SETTINGS'";

enum class MoveStatus { Moved, NameTaken, Failed };
struct MoveResult {
  MoveStatus status = MoveStatus::Moved;
  std::string error;  // the system's text when Failed
};

// A rename that never replaces an existing entry and never copies: across volumes or file systems it
// fails and the file stays where it is. A folder moves whole.
MoveResult move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// What the executor takes from the machine; tests replace the clock and the move.
struct Safeguards {
  Clock now = [] { return std::chrono::system_clock::now(); };
  std::function<MoveResult(const std::filesystem::path&, const std::filesystem::path&)> move = move_without_replacing;
};

// The precise clock's reading in nanoseconds since 1970 in 100-ns steps (so it ends in "00"); 0 before 1970.
std::uint64_t backup_nanoseconds(std::chrono::system_clock::time_point time);

// The quarantine entry name of a touched file: its last component, or "file" when there is none or it
// is not valid Unicode.
std::string backup_entry_name(const std::filesystem::path& path);
// The key path with every "/", ":" and "\" replaced by "_", and ".reg" appended.
std::string registry_backup_name(std::string_view key_path);

// Runs the repair with its safeguards and audits it; blocks until it is done and never fails: every
// failure is described in the outcome.
Outcome execute_with_safeguards(CatalogAction& action, const ActionPlan& plan, audit::AuditLog& audit);
Outcome execute_with_safeguards(CatalogAction& action, const ActionPlan& plan, audit::AuditLog& audit,
                                const Safeguards& safeguards);

}  // namespace remediate
