// A loopback port for a server a test starts that cannot be told to take port 0 and report its choice.
#pragma once

#include <cstdint>

namespace test_support {

// Free for both UDP and TCP on 127.0.0.1 a moment ago, and below the kernel's ephemeral range, so
// that no other test's outgoing connection takes it before the server binds it. Another test can still
// pick the same port: a server that can fail to bind it is started again on another.
uint16_t unused_loopback_port();

}  // namespace test_support
