// Debian's coturn as a real TURN server for tests: started on 127.0.0.1 with a static auth secret
// (the TURN REST shared-secret scheme), no TLS, no CLI, its files in a temporary folder; stopped
// (SIGTERM, then SIGKILL) when the object goes away, also when the test failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/process.h"

namespace test_support {

class CoturnServer {
 public:
  // Starts turnserver on a free port and waits until it answers a STUN binding request; throws when it
  // does not within the time limit (the message carries the end of its log).
  explicit CoturnServer(std::string secret);
  ~CoturnServer();
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;

  static bool available();  // turnserver is installed

  uint16_t port() const { return port_; }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
  const std::string& secret() const { return secret_; }
  std::string log() const;

 private:
  bool start_on_port();  // false: no answer in time, or the port was taken after all
  void stop();

  TempDir dir_;
  std::string secret_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Sends one STUN binding request to 127.0.0.1:port over UDP and waits up to `wait_ms` for any answer.
bool stun_answers(uint16_t port, int wait_ms);

}  // namespace test_support
