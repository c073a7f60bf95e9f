/*
 * Collects gathered candidates in a lock-guarded report and turns a finished report into console
 * lines. Candidate handlers feed add_candidate while gathering runs, and snapshot copies the
 * totals out under the same lock for print_report.
 */
#include "turn/probe.h"

#include <cstdio>

#include <fmt/format.h>

namespace turn {

LineSink stdout_lines() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

std::vector<std::string> report_lines(const RelayReport& report) {
  std::vector<std::string> lines;
  lines.emplace_back("");
  lines.push_back(fmt::format("candidates gathered : {}", report.candidates));
  lines.push_back(fmt::format("public address seen : {}", report.public_address_seen ? "yes" : "no"));
  lines.push_back(fmt::format("relay allocated     : {}", report.relay_allocated ? "YES" : "NO"));
  for (const auto& address : report.relay_addresses)
    lines.push_back(fmt::format("  relay address     : {}", address));
  lines.emplace_back("");
  return lines;
}

void print_report(const RelayReport& report, const LineSink& out) {
  for (const auto& line : report_lines(report)) out(line);
}

void SharedReport::add_candidate(CandidateType type, std::string_view address, uint16_t port) {
  auto guard = report_.lock();
  if (guard.poisoned()) return;
  // Counted before the type is looked at, so host and peer-reflexive candidates raise the total
  // without setting a flag.
  guard->candidates += 1;
  if (type == CandidateType::Relay) {
    guard->relay_allocated = true;
    // Formatting or growing the list can throw after the count and flag have changed; a handler
    // that then calls mark_damaged keeps this partial update out of the snapshot.
    guard->relay_addresses.push_back(fmt::format("{}:{}", address, port));
  } else if (type == CandidateType::ServerReflexive) {
    guard->public_address_seen = true;
  }
}

common::Result<RelayReport> SharedReport::snapshot() {
  auto guard = report_.lock();
  if (guard.poisoned()) return common::Error("report mutex poisoned");
  return *guard;
}

}  // namespace turn
