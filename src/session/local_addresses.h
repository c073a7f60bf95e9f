// Whether ICE would find nothing to gather on: ICE leaves loopback out whenever it picks the host's
// addresses itself, so on a machine whose only interface is loopback a session must name it.
#pragma once

namespace session {

// True when no interface that is up has an address other than a loopback one.
bool only_loopback_interfaces();

}  // namespace session
