#include "config/session_password.h"

#include <array>
#include <cstdlib>

#include "common/log.h"
#include "config/os_random.h"

namespace config {

static_assert(kSessionPasswordAlphabet.size() == 31);

std::string generate_session_password() {
  // Bytes of 248 and more are rejected: 248 = 8 * 31, so every index is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSessionPasswordAlphabet.size();
  std::string password;
  std::array<uint8_t, 32> pool{};
  while (password.size() < kSessionPasswordLength) {
    if (auto filled = fill_os_random(pool.data(), pool.size()); !filled) {
      // A password from a broken random source would be guessable: stop rather than show one.
      VCA_ERROR("velkarion_connect_agent::config", "the system random source failed",
                {"err", filled.error()});
      std::abort();
    }
    for (uint8_t b : pool) {
      if (b >= kLimit) continue;
      password += kSessionPasswordAlphabet[b % kSessionPasswordAlphabet.size()];
      if (password.size() == kSessionPasswordLength) break;
    }
  }
  return password;
}

}  // namespace config
