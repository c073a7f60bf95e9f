// The test program's roles as the service and its session worker: the service commands install the
// program itself, so wine's service manager starts it with "--service" and its supervisor starts it
// again with "--session-worker".
#pragma once

#include <string_view>

namespace wine_tests {

inline constexpr std::string_view kServiceFlag = "--service";
inline constexpr std::string_view kSessionWorkerFlag = "--session-worker";

// The agent's service entry: file logging as "service", then the service dispatcher.
int run_as_service();

// Leaves a marker named after its process ID in the log folder, then waits until it is ended.
int run_as_session_worker();

}  // namespace wine_tests
