#include "remediate/audit.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/wide.h"
#include "config/dirs.h"

namespace remediate::audit {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "velkarion_connect_agent::remediate::audit";

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (the civil-from-days method).
CivilDate civil_from_days(int64_t days) {
  days += 719'468;  // days since 0000-03-01
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(days - era * 146'097);                 // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365], March-based
  const unsigned mp = (5 * doy + 2) / 153;                      // [0, 11]
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}
}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  if (time.time_since_epoch() <= system_clock::duration::zero()) return utc_timestamp_of_seconds(0);
  return utc_timestamp_of_seconds(floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

std::string utc_timestamp_of_seconds(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86'400;
  const int64_t second_of_day = seconds % 86'400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, second_of_day / 3600,
                     second_of_day % 3600 / 60, second_of_day % 60);
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

common::Result<fs::path> audit_log_path_in(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return common::Error("could not determine a data directory for this machine");
  return *data_dir / "remediation-audit.jsonl";
}

common::Result<fs::path> audit_log_path() {
  auto dirs = config::project_dirs();
  return audit_log_path_in(dirs ? std::optional<fs::path>(dirs->data_dir) : std::nullopt);
}

common::Result<std::shared_ptr<AuditLog>> AuditLog::open(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return common::Error(ec.message()).context("creating " + common::path_utf8_lossy(folder));
  }
  auto file = detail::open_append(path);
  if (!file) return std::move(file).error().context("opening " + common::path_utf8_lossy(path));
  return std::make_shared<AuditLog>(path, *file);
}

AuditLog::AuditLog(fs::path path, FileHandle file) : path_(std::move(path)), file_(file) {}

AuditLog::~AuditLog() { detail::close_file(*file_.lock()); }

std::string entry_text(std::string_view action_id, const ActionPlan& plan, const Outcome& outcome,
                       const std::string& started_at, const std::string& finished_at) {
  OrderedJson entry = OrderedJson::object();
  entry["started_at"] = started_at;
  entry["finished_at"] = finished_at;
  entry["action_id"] = std::string(action_id);
  write_plan(entry, plan);
  write_outcome(entry, outcome);
  return compact(entry);
}

void AuditLog::append(std::string_view action_id, const ActionPlan& plan, const Outcome& outcome,
                      const std::string& started_at) {
  const std::string finished_at = utc_timestamp();
  std::string line;
  try {
    line = entry_text(action_id, plan, outcome, started_at, finished_at);
    line.push_back('\n');
  } catch (const std::exception& e) {
    VCA_ERROR(kTarget, "could not serialise an audit entry", {"err", e.what()}, {"action_id", action_id});
    return;
  }
  auto guard = file_.lock();
  if (guard.poisoned()) {
    VCA_ERROR(kTarget, "audit log mutex poisoned; entry not written", {"action_id", action_id});
    return;
  }
  auto written = detail::write_all(*guard, line);
  if (!written) VCA_ERROR(kTarget, "could not write an audit entry", {"err", written.error()}, {"path", common::path_utf8_lossy(path_)});
}

}  // namespace remediate::audit
