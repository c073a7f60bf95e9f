// Installs the process's logging: on the console for a person at a terminal, or appended to
// "<role>.log" in the log folder for the service and the session worker.
#pragma once

#include <string>

namespace app {

// Colour on unless NO_COLOR is set to a non-empty value (a value that is not valid Unicode leaves it on).
bool console_colour_from_env();

// Console logging to standard output with the filter from VELKARION_LOG; colour also needs a
// console that obeys escapes (console.h).
void init_console_logging();

// File logging for the role "service" or "worker". A log folder or file that cannot be had leaves
// the process without logging, silently.
void init_file_logging(const std::string& role);


}  // namespace app
