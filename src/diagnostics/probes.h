// The probe operations behind the diagnostics commands, gathered in one bundle whose defaults are the
// real ones: the session's diagnostics commands run over it, the console's AI diagnosis gathers its
// evidence through the same operations, and tests swap single members for fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "devices/android.h"
#include "devices/finding.h"
#include "devices/inventory.h"
#include "devices/network.h"
#include "devices/serial.h"
#include "devices/windows_events.h"

namespace diagnostics {

// The listening window of each port's probe when the diagnostics commands and the AI diagnosis probe
// serial ports (the console's serial report listens longer).
inline constexpr std::uint64_t kSerialWindowSeconds = 2;

using EnumerateDevices = std::function<common::Result<devices::Inventory>()>;
using FindPlatformTool = std::function<std::optional<std::string>(std::string_view tool)>;
using ListAndroidDevices =
    std::function<boost::asio::awaitable<common::Result<std::vector<devices::android::AdbDevice>>>()>;
using DiagnoseAndroidDevice =
    std::function<boost::asio::awaitable<devices::android::AndroidReport>(devices::android::AdbDevice)>;
using ListSerialPorts = std::function<common::Result<std::vector<devices::serial::SerialPortEntry>>()>;
using ProbeSerialPort =
    std::function<common::Result<devices::serial::SerialProbe>(const std::string& port, std::uint64_t window_seconds)>;
using ReadRecentFaults = std::function<common::Result<std::vector<devices::windows_events::EventRecord>>()>;
using SystemDriveFinding = std::function<common::Result<std::optional<devices::Finding>>()>;
using ScanNetwork =
    std::function<boost::asio::awaitable<common::Result<std::vector<devices::network::Neighbour>>>()>;

// Each member is one operation of the machine; a default-constructed bundle holds the real ones.
// Members marked blocking may take seconds and belong on the blocking pool (the jobs below do that);
// the others run on the calling task. A bundle holds no state: copies are independent.
struct Probes {
  // Blocking, but short: one snapshot of the devices present (Windows: SetupAPI; Linux: USB in /sys).
  EnumerateDevices enumerate_devices;
  // Where a platform tool ("adb") is installed; nothing when it is not.
  FindPlatformTool find_platform_tool;
  // The attached Android devices (adb, then fastboot); waits on child processes, not on a thread.
  ListAndroidDevices list_android_devices;
  // The read-only diagnosis of one device; never fails (what a device does not answer stays empty).
  DiagnoseAndroidDevice diagnose_android_device;
  // The serial ports of the machine; opens none of them.
  ListSerialPorts list_serial_ports;
  // Blocking for seconds: the rate sweep and a listen of `window_seconds` on one port.
  ProbeSerialPort probe_serial_port;
  // Blocking: the week's critical and error events of the System and Application logs.
  ReadRecentFaults read_recent_faults;
  // The system drive's fill level as a finding (none below 85 % used).
  SystemDriveFinding system_drive_finding;
  // The ARP cache's neighbours, each knocked on at its well-known ports, one connect at a time.
  ScanNetwork scan_network;

  Probes();
};

// Blocking: probes the ports one after another in list order with the 2-second window; a port whose
// probe fails is left out without a message.
std::vector<devices::serial::SerialProbe> serial_task(const std::vector<devices::serial::SerialPortEntry>& ports,
                                                      const ProbeSerialPort& probe);

// Blocking: the week's faults turned into findings (a read failure is returned as it is).
common::Result<std::vector<devices::Finding>> event_log_task(const ReadRecentFaults& read);

// The two jobs above, each run as one job on the current runtime's blocking pool and awaited. A job
// that throws gives the error "the {job} job failed: {what}", one that is cancelled "the {job} job
// was cancelled" ({job}: "serial probing", "event-log"); no exception escapes.
boost::asio::awaitable<common::Result<std::vector<devices::serial::SerialProbe>>> run_serial_job(
    Probes probes, std::vector<devices::serial::SerialPortEntry> ports);
boost::asio::awaitable<common::Result<std::vector<devices::Finding>>> run_event_log_job(Probes probes);

}  // namespace diagnostics
