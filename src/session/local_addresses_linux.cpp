/*
 * Builds the address list in one pass over getifaddrs, sorting texts into two vectors so IPv4 ends
 * up ahead of IPv6 whatever order the system reports.
 */
#include "session/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace session {

std::vector<std::string> host_addresses() {
  ifaddrs* list = nullptr;
  // Without the list, leave the choice to ICE.
  if (getifaddrs(&list) != 0) return {};
  std::vector<std::string> v4, v6;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) v4.emplace_back(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) v6.emplace_back(text);
    }
  }
  // The texts are already copied, so nothing points into the list any more.
  freeifaddrs(list);
  std::vector<std::string> out = std::move(v4);
  out.insert(out.end(), v6.begin(), v6.end());
  out.emplace_back("127.0.0.1");
  return out;
}

}  // namespace session
