// Hands the process to the service control manager under the service name "VelkarionAgent".
#pragma once

#include "common/result.h"

namespace service {

inline constexpr const char* kServiceName = "VelkarionAgent";

// Returns once the service has stopped. Fails with the context "starting the service dispatcher;
// --service is only for the SCM to invoke" when no service manager started this process.
common::Status run_service_dispatcher();

}  // namespace service
