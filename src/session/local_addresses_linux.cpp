#include "session/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace session {

bool only_loopback_interfaces() {
  ifaddrs* list = nullptr;
  // Without the list, leave the choice to ICE.
  if (getifaddrs(&list) != 0) return false;
  bool other = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) {
      other = true;
      break;
    }
  }
  freeifaddrs(list);
  return !other;
}

}  // namespace session
