/*
 * Deletes quarantine entries whose name carries a backup time older than the retention period.
 * start_quarantine_purge posts one job to the blocking pool; the job finds the folder through
 * purge_stale_quarantine and has purge_stale_entries walk it with the current time. Age comes from
 * the name through quarantine_timestamp, not from file times. An entry that cannot be judged or
 * removed is left in place and the walk goes on.
 */
#include "remediate/purge.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "common/runtime.h"
#include "common/wide.h"
#include "remediate/quarantine.h"

namespace remediate {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "velkarion_connect_agent::remediate::windows";
}  // namespace

std::optional<unsigned __int128> quarantine_timestamp(std::string_view name) {
  // Without a "_" find gives npos and the whole name is taken. "+5_a" gives 5, while "_a" and
  // "+_a" leave no digits and give nothing.
  std::string_view digits = name.substr(0, name.find('_'));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests value * 10 + d <= kMax without computing it, since the product could wrap. Were kMax
    // 255, value 25 with digit 5 would pass (250 / 10 = 25) and with digit 6 be refused (249 / 10
    // = 24).
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

common::Result<std::vector<std::string>> purge_stale_entries(const fs::path& folder,
                                                             std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Signed, so it must be checked for a negative value before the cast to unsigned in the loop:
  // that cast would make it huge and every stamped entry would look stale.
  auto cutoff_ns = duration_cast<nanoseconds>((now - kQuarantineRetention).time_since_epoch()).count();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return common::Error(ec.message()).context("reading " + common::path_utf8_lossy(folder));
  std::vector<std::string> removed;
  // A cutoff before 1970 makes no entry old enough.
  if (cutoff_ns < 0) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while stepping ends the walk, but the paths removed so far are still returned as a
    // success.
    if (ec) break;
    const fs::path path = it->path();
    auto name = common::path_utf8(path.filename());
    if (!name) {
      VCA_DEBUG(kTarget, "skipping a quarantine entry whose name is not valid Unicode",
                {"path", common::path_utf8_lossy(path)});
      continue;
    }
    auto stamp = quarantine_timestamp(*name);
    // A name without a readable time is kept, and so is an entry exactly at the cutoff: only
    // strictly older ones go.
    if (!stamp || *stamp >= static_cast<unsigned __int128>(cutoff_ns)) continue;
    // A true value is an error code, so this branch is the failure; the entry stays and is not
    // listed as removed.
    if (auto err = remove_without_following(path)) {
      VCA_WARN(kTarget, "failed to purge a stale quarantine entry", {"path", common::path_utf8_lossy(path)},
               {"err", err.message()});
      continue;
    }
    removed.push_back(common::path_utf8_lossy(path));
  }
  return removed;
}

namespace windows {
common::Result<std::vector<std::string>> purge_stale_quarantine() {
  auto folder = quarantine_dir();
  if (!folder) return std::move(folder).error();
  return purge_stale_entries(*folder, std::chrono::system_clock::now());
}
}  // namespace windows

void start_quarantine_purge() {
  auto* runtime = common::Runtime::current();
  // Without a current runtime there is no pool to post to, and the sweep is skipped silently.
  if (runtime == nullptr) return;
  boost::asio::post(runtime->blocking(), [] {
    // An exception leaving a job of the blocking pool would end the agent.
    common::Result<std::vector<std::string>> result = common::Error("");
    try {
      result = windows::purge_stale_quarantine();
    } catch (const std::exception& e) {
      result = common::Error(e.what());
    }
    if (!result) {
      VCA_WARN("velkarion_connect_agent", "quarantine purge sweep failed", {"err", result.error()});
    } else if (!result->empty()) {
      VCA_INFO("velkarion_connect_agent", "purged stale quarantine backups", {"count", result->size()});
    }
  });
}

}  // namespace remediate
