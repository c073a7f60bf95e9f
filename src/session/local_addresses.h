// The host addresses a session's ICE gathers on. ICE leaves loopback out whenever it picks the host's
// addresses itself, so a viewer on the same machine that can only use loopback (a technician testing
// on the machine, a host without a usable network) would never connect: the session names the
// addresses itself, loopback included.
#pragma once

#include <string>
#include <vector>

namespace session {

// Every address of an interface that is up (IPv4, then IPv6 without link-local ones), then 127.0.0.1.
// Empty when the list cannot be read or the platform's ICE is left to choose.
std::vector<std::string> host_addresses();

}  // namespace session
