#include "diagnostics/run_command.h"

#include <exception>

#include "devices/apple.h"
#include "devices/finding.h"
#include "diagnostics/report_json.h"

namespace diagnostics {

namespace asio = boost::asio;

namespace {

using Report = common::Result<std::string>;

// What the technician is shown of a failure: its outermost context alone.
common::Error outermost(const common::Error& error) { return common::Error(error.message()); }

asio::awaitable<Report> inventory(const Probes& probes) {
  auto listed = probes.enumerate_devices();
  if (!listed) co_return outermost(listed.error());
  co_return inventory_json(*listed);
}

asio::awaitable<Report> android(const Probes& probes) {
  if (!probes.find_platform_tool("adb")) co_return common::Error(std::string(kNoPlatformTools));
  auto listing = probes.list_android_devices();
  auto listed = co_await std::move(listing);
  if (!listed) co_return outermost(listed.error());
  std::vector<devices::android::AndroidReport> reports;
  reports.reserve(listed->size());
  for (auto& device : *listed) {
    auto diagnosis = probes.diagnose_android_device(std::move(device));
    reports.push_back(co_await std::move(diagnosis));
  }
  co_return android_json(reports);
}

asio::awaitable<Report> serial(const Probes& probes) {
  auto ports = probes.list_serial_ports();
  if (!ports) co_return outermost(ports.error());
  auto job = run_serial_job(probes, std::move(*ports));
  auto probed = co_await std::move(job);
  if (!probed) co_return outermost(probed.error());
  co_return serial_json(*probed);
}

asio::awaitable<Report> event_log(const Probes& probes) {
  auto job = run_event_log_job(probes);
  auto findings = co_await std::move(job);
  if (!findings) co_return outermost(findings.error());
  // The drive check is an extra: when it cannot read the drive, the event findings still go out.
  auto drive = probes.system_drive_finding();
  if (drive && *drive) findings->push_back(std::move(**drive));
  devices::sort_findings(*findings);
  co_return devices::Finding::to_json(*findings);
}

asio::awaitable<Report> apple(const Probes& probes) {
  auto listed = probes.enumerate_devices();
  if (!listed) co_return outermost(listed.error());
  std::vector<devices::Finding> findings;
  for (const auto& device : devices::apple::usb_devices(listed->devices)) {
    auto finding = devices::apple::mode_finding(device.mode);
    if (!finding) continue;
    finding->title = device.name + ": " + finding->title;
    findings.push_back(std::move(*finding));
  }
  co_return devices::Finding::to_json(findings);
}

asio::awaitable<Report> network(const Probes& probes) {
  auto scanning = probes.scan_network();
  auto neighbours = co_await std::move(scanning);
  if (!neighbours) co_return outermost(neighbours.error());
  co_return devices::Finding::to_json(devices::network::neighbour_findings(*neighbours));
}

asio::awaitable<Report> dispatch(DiagnosticsCommand command, const Probes& probes) {
  switch (command) {
    case DiagnosticsCommand::Inventory: return inventory(probes);
    case DiagnosticsCommand::Android: return android(probes);
    case DiagnosticsCommand::Serial: return serial(probes);
    case DiagnosticsCommand::EventLog: return event_log(probes);
    case DiagnosticsCommand::Apple: return apple(probes);
    case DiagnosticsCommand::Network: return network(probes);
  }
  return inventory(probes);
}

}  // namespace

asio::awaitable<Report> run_command(DiagnosticsCommand command, Probes probes) {
  std::string failure;
  try {
    auto running = dispatch(command, probes);
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown exception";
  }
  co_return common::make_error("the {} command failed: {}", wire_name(command), failure);
}

}  // namespace diagnostics
