// The console mode "--ai-diagnose": gathers what the local checks find on this PC and on everything
// attached to it, shows how much would be sent and what the redaction removed, and only with "--yes"
// and an API key sends the redacted evidence for one root-cause analysis, printed as recommendations.
// Nothing suggested is ever run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/analyse/analyse.h"
#include "common/result.h"
#include "diagnostics/probes.h"

namespace app {

// What the mode reads and where it writes. The defaults are the machine's own: the real probes, the
// process's arguments and environment, the real service and standard output. Tests swap members.
struct AiDiagnoseContext {
  diagnostics::Probes probes;
  std::vector<std::string> args;
  std::function<std::optional<std::string>()> api_key = [] { return ai::analyse::api_key(); };
  ai::analyse::Endpoint endpoint;
  std::function<void(std::string_view)> print;

  AiDiagnoseContext();
};

// Pass a named context: g++ 12 destroys a class prvalue passed by value to a coroutine twice.
boost::asio::awaitable<common::Status> ai_diagnose(AiDiagnoseContext context);

}  // namespace app
