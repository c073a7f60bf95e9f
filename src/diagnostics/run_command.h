// One diagnostics command run to its report: the probes it needs, in their order, and the report's
// compact JSON text.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "diagnostics/command.h"
#include "diagnostics/probes.h"

namespace diagnostics {

// The text the android command fails with when adb is not installed.
inline constexpr std::string_view kNoPlatformTools =
    "Android platform-tools are not installed on this machine, so no Android device can be inspected "
    "from here.";

// Runs `command` over `probes` and completes with the report's JSON text, or with an error whose one
// text is meant for the technician unchanged: a failing operation's outermost context only, not the
// causes beneath it. Serial probing and the event-log reading each run as one job on the current
// runtime's blocking pool; everything else runs on the calling task. Keeps no state between calls and
// lets no exception escape.
boost::asio::awaitable<common::Result<std::string>> run_command(DiagnosticsCommand command, Probes probes = {});

}  // namespace diagnostics
