// A repair request: one of the ten catalogue repairs with the parameters it needs. It arrives as one
// JSON object whose "kind" names the repair and whose other keys are its fields; nothing outside these
// ten can be asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace remediate {

struct RestartService {
  std::string name;  // the service's key name
  std::string display_name;
};
struct ClearTempFiles {};
struct FlushDns {};
struct EndProcess {
  uint32_t pid = 0;
  std::string name;  // as shown to people; the process check judges the real image
};
struct SystemFileRepair {};
struct ResetAppCompatibility {
  std::string exe_path;
};
struct AndroidClearAppData {
  std::string package;
  std::string app_label;
};
struct AndroidForceStopApp {
  std::string package;
  std::string app_label;
};
struct AndroidToggleAirplaneMode {
  bool enable = false;  // true turns airplane mode on
};
struct AndroidUninstallApp {
  std::string package;
  std::string app_label;
};

// Declaration order is the order of the accepted names in the unknown-variant error.
using Kind = std::variant<RestartService, ClearTempFiles, FlushDns, EndProcess, SystemFileRepair,
                          ResetAppCompatibility, AndroidClearAppData, AndroidForceStopApp,
                          AndroidToggleAirplaneMode, AndroidUninstallApp>;

// The "kind" value of each variant ("restart_service", ...).
std::string_view kind_name(const Kind& kind);

// Reads a Kind from a parsed JSON object. Keys may stand in any order; keys that are not the
// variant's fields are ignored. Errors: "missing field `{}`", "unknown variant `{}`, expected one of
// `restart_service`, ...", "invalid type: {}, expected a string" / "a boolean", and the pid texts.
// A parsed object can no longer show a repeated key: parse the text with `parse_kind` (or
// common::json::parse with Duplicates::Refuse) to get "duplicate field `{}`".
common::Result<Kind> read_kind(const common::json::Json& object);

// Parses the text strictly (a repeated key is refused) and reads the Kind.
common::Result<Kind> parse_kind(std::string_view text);

namespace actions {
// The "pid" field: a JSON string holding an unsigned 32-bit decimal number (one leading "+" allowed,
// leading zeros allowed). "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
common::Result<uint32_t> deserialize_pid(const common::json::Json& value);
}  // namespace actions

namespace service {
// "the AI's proposal did not match the catalog: {}" with the decoding error's text.
common::Error proposal_mismatch_error(const common::Error& decoding);
}  // namespace service

}  // namespace remediate
