#include "diagnostics/serial_task.h"

#include "diagnostics/probes.h"

namespace diagnostics {

std::vector<devices::serial::SerialProbe> serial_task(const std::vector<devices::serial::SerialPortEntry>& ports,
                                                      const devices::serial::ListenEnv& env) {
  return serial_task(ports, [&env](const std::string& port, std::uint64_t window_seconds) {
    return devices::serial::probe_port(port, window_seconds, env);
  });
}

}  // namespace diagnostics
