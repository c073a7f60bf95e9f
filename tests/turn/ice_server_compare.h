// Equality of server records for the tests' expectations; the agent itself never compares them.
#pragma once

#include <tuple>

#include "signaling/messages.h"

namespace signaling {

inline bool operator==(const IceServer& a, const IceServer& b) {
  return std::tie(a.urls, a.username, a.credential) == std::tie(b.urls, b.username, b.credential);
}

}  // namespace signaling
