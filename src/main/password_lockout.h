// Throttles password guessing in viewer admission: from the fifth wrong password in a row on, each
// further one locks every viewer out for a while, doubling up to five minutes. The agent cannot tell
// viewers apart (the name is the viewer's own claim), so the count is one for all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace app {

class PasswordLockout {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Wrong passwords in a row that are judged without a lock-out following.
  static constexpr unsigned kFreeAttempts = 4;
  static constexpr std::chrono::seconds kFirstLockout{1};
  static constexpr std::chrono::seconds kLongestLockout{300};

  // True while a lock-out runs at `now`: the viewer is refused without its password being looked at,
  // and the refusal is only counted. The first look after a lock-out has ended logs how many were
  // refused during it and returns false, so that viewer is judged as usual.
  bool refuses(TimePoint now);
  // A judged wrong password; from the fifth in a row on, starts a lock-out (logged with its length).
  void wrong_password(TimePoint now);
  // An admitted viewer ends the run of wrong passwords.
  void admitted() { wrong_in_a_row_ = 0; }

  unsigned wrong_in_a_row() const { return wrong_in_a_row_; }
  std::optional<TimePoint> locked_until() const { return locked_until_; }

  // The lock-out that follows the n-th wrong password in a row (none up to kFreeAttempts).
  static std::chrono::seconds lockout_after(unsigned wrong_in_a_row);

 private:
  unsigned wrong_in_a_row_ = 0;
  std::optional<TimePoint> locked_until_;
  std::uint64_t refused_while_locked_ = 0;
};

}  // namespace app
