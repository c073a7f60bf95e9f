#include "session/local_addresses.h"

namespace session {

// On Windows the adapters are left to ICE's own enumeration.
std::vector<std::string> host_addresses() { return {}; }

}  // namespace session
