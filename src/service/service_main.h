// The service's own main, run by the dispatcher once the service manager starts the process.
#pragma once

#include "common/result.h"

namespace service {

// Runs the service until it is stopped.
common::Status run_service_main();

#ifdef _WIN32
void service_main(unsigned long argc, wchar_t** argv);
#endif

}  // namespace service
