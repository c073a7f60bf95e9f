#include "session/local_addresses.h"

namespace session {

// ICE on Windows enumerates adapters itself, loopback left out; a Windows PC that is reached by a
// viewer has a network adapter, so the choice stays with ICE.
bool only_loopback_interfaces() { return false; }

}  // namespace session
