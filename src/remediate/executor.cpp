/*
 * Takes one repair through backup, change, check and audit, and turns the failures it meets into
 * an Outcome instead of an error. execute_with_safeguards reads the start time, asks for a restore
 * point unless the risk is low, and calls run_safeguarded. That one handles the plan's touches
 * before apply, because a backup has to capture the state the repair is about to change. The audit
 * line comes last, from the finished Outcome.
 */
#include "remediate/executor.h"

#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/text.h"
#include "common/wide.h"
#include "remediate/quarantine.h"
#include "remediate/runner.h"

namespace remediate {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "velkarion_connect_agent::remediate";

std::string tool_stderr(const ProgramOutput& output) {
  return std::string(common::trim_unicode_whitespace(common::utf8_lossy(output.err)));
}

// Rethrows the stored exception to learn its type: one derived from std::exception gives its
// what(), another type a fixed text. The pointer must not be null; both callers pass
// std::current_exception() from inside a catch block.
std::string panic_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("the repair task panicked: {}", e.what());
  } catch (...) {
    return "the repair task panicked: an unknown exception";
  }
}

// A missing restore point does not stop the repair: a tool that cannot start and one that exits
// non-zero both end in one log line and nullopt, which the outcome then carries.
std::optional<std::string> make_restore_point(const ActionPlan& plan) {
  const std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kCheckpointCommand)};
  const Environment environment = {{std::string(kRestorePointTitleVariable), plan.title}};
  auto ran = run_windows_tool("powershell", args, environment);
  common::Error failure("");
  if (!ran) {
    failure = std::move(ran).error().context("running Checkpoint-Computer");
  } else if (ran->exit_code == 0) {
    return fmt::format("System Restore point created: {}", plan.title);
  } else {
    failure = common::make_error(
        "System Restore point was not created (this is expected if System Restore is disabled, or a restore "
        "point was already made in the last 24 hours): {}",
        tool_stderr(*ran));
  }
  VCA_INFO(kTarget, "system restore point not created", {"err", failure});
  return std::nullopt;
}

struct Backups {
  std::vector<std::string> entries;
  std::vector<std::string> left_alone;
};

// Moves one touched file or folder into the quarantine; a clash of names takes the next nanosecond.
void back_up_file(const FileTouch& touch, Backups& backups, const Safeguards& safeguards) {
  const std::string& path = touch.path;
  const fs::path source = touch.native.empty() ? common::path_from_utf8(path) : touch.native;
  std::error_code ec;
  (void)fs::symlink_status(source, ec);
  // A touch that is already absent is noted among the entries and the repair goes on.
  if (ec) {
    backups.entries.push_back(fmt::format("(nothing to back up: {} did not exist)", path));
    return;
  }
  // A file that cannot be moved is logged and remembered, and the repair still runs; a registry
  // key that cannot be exported stops it.
  auto skip = [&](common::Error err) {
    err.context(fmt::format("moving {} to quarantine", path));
    VCA_INFO(kTarget, "skipping a locked/inaccessible file", {"path", path}, {"err", err});
    backups.left_alone.push_back(path);
  };
  auto folder = quarantine_dir();
  if (!folder) return skip(std::move(folder).error());
  const std::string name = backup_entry_name(source);
  std::uint64_t ns = backup_nanoseconds(safeguards.now());
  // The move itself finds out whether the name is free, so nothing can take it between a check and
  // the move. If 500_a.log is taken, 501_a.log is tried; a move that succeeds or fails for another
  // reason ends the loop.
  for (;;) {
    const fs::path destination = *folder / common::path_from_utf8(fmt::format("{}_{}", ns, name));
    MoveResult moved = safeguards.move(source, destination);
    if (moved.status == MoveStatus::Moved) {
      backups.entries.push_back(common::path_utf8_lossy(destination));
      return;
    }
    if (moved.status == MoveStatus::Failed) return skip(common::Error(moved.error));
    ++ns;
  }
}

common::Result<std::string> back_up_key(const std::string& key, const Safeguards& safeguards) {
  auto folder = quarantine_dir();
  if (!folder) return std::move(folder).error();
  const std::string name = registry_backup_name(key);
  std::uint64_t ns = backup_nanoseconds(safeguards.now());
  fs::path destination;
  std::error_code ec;
  // reg export /y overwrites: an earlier backup of the same name is never handed to it.
  do {
    // symlink_status looks at the link itself, so a link whose target is gone still counts as a
    // taken name.
    destination = *folder / common::path_from_utf8(fmt::format("{}_{}", ns++, name));
  } while (fs::exists(fs::symlink_status(destination, ec)));
  const std::string shown = common::path_utf8_lossy(destination);
  auto ran = run_windows_tool("reg", {"export", key, shown, "/y"});
  if (!ran) return std::move(ran).error().context(fmt::format("exporting registry key {}", key));
  if (ran->exit_code != 0) return common::make_error("reg export failed for {}: {}", key, tool_stderr(*ran));
  return shown;
}

struct FileTouchPath {
  const std::string* operator()(const FileTouch& t) const { return &t.path; }
  template <typename T>
  const std::string* operator()(const T&) const { return nullptr; }
};

Outcome run_safeguarded(CatalogAction& action, const ActionPlan& plan, const Safeguards& safeguards,
                        std::optional<std::string> restore_point) {
  Backups backups;
  for (const Touch& touch : plan.touches) {
    if (const auto* file = std::get_if<FileTouch>(&touch)) {
      back_up_file(*file, backups, safeguards);
    } else if (const auto* key = std::get_if<RegistryKeyTouch>(&touch)) {
      auto exported = back_up_key(key->path, safeguards);
      if (!exported) {
        return Outcome{false, "backup failed, so nothing was changed: " + exported.error().to_string(), {},
                       std::move(restore_point)};
      }
      backups.entries.push_back(std::move(*exported));
    }
  }

  common::Status applied = common::ok();
  // An exception becomes a failed outcome here, so the caller still reaches its audit line.
  try {
    applied = action.apply();
  } catch (...) {
    return Outcome{false, panic_text(std::current_exception()), std::move(backups.entries), std::move(restore_point)};
  }
  if (!applied) {
    return Outcome{false, "the action failed: " + applied.error().to_string(), std::move(backups.entries),
                   std::move(restore_point)};
  }

  std::optional<common::Result<std::string>> verified;
  try {
    verified.emplace(action.verify());
  } catch (...) {
    return Outcome{false, panic_text(std::current_exception()), std::move(backups.entries), std::move(restore_point)};
  }
  if (!*verified) {
    // The change has been applied by now and stays; the failed outcome hands over the backups for
    // a manual restore.
    return Outcome{false, "applied, but verification could not confirm it: " + verified->error().to_string(),
                   std::move(backups.entries), std::move(restore_point)};
  }
  std::string detail = std::move(**verified);
  if (!backups.left_alone.empty()) {
    // Files left alone do not make the repair a failure; with two of them "Done" becomes "Done (2
    // item(s) were in use and left alone: a.tmp, b.tmp)".
    detail = fmt::format("{} ({} item(s) were in use and left alone: {})", detail, backups.left_alone.size(),
                         fmt::join(backups.left_alone, ", "));
  }
  return Outcome{true, std::move(detail), std::move(backups.entries), std::move(restore_point)};
}

}  // namespace

std::uint64_t backup_nanoseconds(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  using Ticks = duration<int64_t, std::ratio<1, 10'000'000>>;
  // Rounds down to whole 100-ns ticks: 1,234,567 ns is 12,345 ticks and comes back as 1,234,500.
  const int64_t ticks = floor<Ticks>(time.time_since_epoch()).count();
  return ticks <= 0 ? 0 : static_cast<std::uint64_t>(ticks) * 100;
}

std::string backup_entry_name(const fs::path& path) {
  auto name = common::path_utf8(path.filename());
  if (!name || name->empty()) return "file";
  return std::move(*name);
}

std::string registry_backup_name(std::string_view key_path) {
  std::string name(key_path);
  // Turns HKCU\Software\App into HKCU_Software_App.reg. Two keys can share a result, as A\B and
  // A_B do; the number back_up_key puts in front keeps their files apart.
  for (char& c : name) {
    if (c == '/' || c == ':' || c == '\\') c = '_';
  }
  return name + ".reg";
}

Outcome execute_with_safeguards(CatalogAction& action, const ActionPlan& plan, audit::AuditLog& audit) {
  return execute_with_safeguards(action, plan, audit, Safeguards{});
}

Outcome execute_with_safeguards(CatalogAction& action, const ActionPlan& plan, audit::AuditLog& audit,
                                const Safeguards& safeguards) {
  // Read before the restore point is made, so the audited start includes the time that takes.
  const std::string started_at = audit::utc_timestamp(safeguards.now());
  std::optional<std::string> restore_point;
  if (plan.risk != RiskLevel::Low) restore_point = make_restore_point(plan);
  Outcome outcome = run_safeguarded(action, plan, safeguards, std::move(restore_point));
  audit.append(action.id(), plan, outcome, started_at);
  return outcome;
}

}  // namespace remediate
