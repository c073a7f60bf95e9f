// The serial part of the diagnostics commands: every listed port probed in turn.
#pragma once

#include <vector>

#include "devices/serial.h"

namespace diagnostics {

// Probes each port with a 2-second window, one after another, listening as `env` says; failed ports
// are left out without a message. Blocks for seconds per port: run it as one job of the blocking pool.
// (probes.h has the same over any probe operation.)
std::vector<devices::serial::SerialProbe> serial_task(const std::vector<devices::serial::SerialPortEntry>& ports,
                                                      const devices::serial::ListenEnv& env = {});

}  // namespace diagnostics
