// The service's own main, run by the dispatcher once the service manager starts the process.
#pragma once

#include "common/result.h"

namespace service {

#ifdef _WIN32
// The service entry: registers the control handler, reports the service running, supervises the
// session worker until stopped and reports the service stopped. The start arguments are ignored.
void service_main(unsigned long argc, wchar_t** argv);

// The extended control handler; `context` is the service's stop flag, which lives as long as the process.
unsigned long control_handler(unsigned long control, unsigned long event_type, void* event_data, void* context);
#else
// The same service run on Linux, where systemd stands in for the service manager: stopped by SIGTERM
// (or SIGINT), with the X display of DISPLAY as the console session.
common::Status run_service_main();
#endif

}  // namespace service
