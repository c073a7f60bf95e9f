// One STUN or TURN server as a credential service or the signaling server hands it over.
//
// The signaling record reader is being written alongside this module; until it is on this branch the
// relay self-test keeps its own copy of the record and its reader with the same rules, in this one
// header, so switching to the signaling module's record is a change of two names.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace turn {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const IceServer&) const = default;
};

// Reads one record: an object whose "urls" is an array of strings (default empty; a single string is
// refused) and whose "username" and "credential" are strings (default empty; null is refused).
// Unknown keys are ignored.
common::Result<IceServer> decode_ice_server(const common::json::Json& data);

}  // namespace turn
