#include "diagnostics/probes.h"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/runtime.h"
#include "devices/bugcheck.h"
#include "devices/windows_enum.h"
#include "diagnostics/system_drive.h"

namespace diagnostics {

namespace asio = boost::asio;

Probes::Probes()
    : enumerate_devices([] { return devices::windows_enum::enumerate_devices(); }),
      find_platform_tool([](std::string_view tool) { return devices::android::find_platform_tool(tool); }),
      list_android_devices([] { return devices::android::list_devices(); }),
      diagnose_android_device(
          [](devices::android::AdbDevice device) { return devices::android::diagnose_device(std::move(device)); }),
      list_serial_ports([] { return devices::serial::list_ports(); }),
      probe_serial_port([](const std::string& port, std::uint64_t window_seconds) {
        return devices::serial::probe_port(port, window_seconds);
      }),
      read_recent_faults([] { return devices::windows_events::read_recent_faults(); }),
      system_drive_finding([] { return diagnostics::system_drive_finding(); }),
      scan_network([] { return devices::network::scan(); }) {}

std::vector<devices::serial::SerialProbe> serial_task(const std::vector<devices::serial::SerialPortEntry>& ports,
                                                      const ProbeSerialPort& probe) {
  std::vector<devices::serial::SerialProbe> probes;
  for (const auto& port : ports) {
    auto heard = probe(port.port_name, kSerialWindowSeconds);
    if (heard) probes.push_back(std::move(*heard));
  }
  return probes;
}

common::Result<std::vector<devices::Finding>> event_log_task(const ReadRecentFaults& read) {
  auto events = read();
  if (!events) return std::move(events).error();
  return devices::bugcheck::analyse_events(*events);
}

namespace {

// The job's own failure, as the technician reads it.
common::Error job_failure(std::string_view job, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return common::make_error("the {} job was cancelled", job);
    return common::make_error("the {} job failed: {}", job, e.what());
  } catch (const std::exception& e) {
    return common::make_error("the {} job failed: {}", job, e.what());
  } catch (...) {
    return common::make_error("the {} job failed: an unknown exception", job);
  }
}

struct SerialJob {
  ProbeSerialPort probe;
  std::vector<devices::serial::SerialPortEntry> ports;
  std::vector<devices::serial::SerialProbe> operator()() const { return serial_task(ports, probe); }
};

struct EventLogJob {
  ReadRecentFaults read;
  common::Result<std::vector<devices::Finding>> operator()() const { return event_log_task(read); }
};

}  // namespace

asio::awaitable<common::Result<std::vector<devices::serial::SerialProbe>>> run_serial_job(
    Probes probes, std::vector<devices::serial::SerialPortEntry> ports) {
  SerialJob job{std::move(probes.probe_serial_port), std::move(ports)};
  std::exception_ptr failure;
  try {
    co_return co_await common::run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return job_failure("serial probing", failure);
}

asio::awaitable<common::Result<std::vector<devices::Finding>>> run_event_log_job(Probes probes) {
  EventLogJob job{std::move(probes.read_recent_faults)};
  std::exception_ptr failure;
  try {
    co_return co_await common::run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return job_failure("event-log", failure);
}

}  // namespace diagnostics
