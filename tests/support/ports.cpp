#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace test_support {
namespace {

bool bindable(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

uint16_t unused_loopback_port() {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(20000, 32000);
  // There is no limit on attempts: it returns once a port passes both probes.
  for (;;) {
    auto port = static_cast<uint16_t>(pick(rd));
    if (bindable(SOCK_DGRAM, port) && bindable(SOCK_STREAM, port)) return port;
  }
}

}  // namespace test_support
