#include "main/password_lockout.h"

#include <algorithm>

#include "common/log.h"
#include "main/agent_state.h"

namespace app {

std::chrono::seconds PasswordLockout::lockout_after(unsigned wrong_in_a_row) {
  if (wrong_in_a_row <= kFreeAttempts) return std::chrono::seconds(0);
  const unsigned doublings = wrong_in_a_row - kFreeAttempts - 1;
  // 2^9 s is past the longest lock-out already; stopping there keeps the shift in range.
  if (doublings >= 9) return kLongestLockout;
  return std::min(kFirstLockout * (1u << doublings), kLongestLockout);
}

bool PasswordLockout::refuses(TimePoint now) {
  if (!locked_until_) return false;
  if (now < *locked_until_) {
    // Not logged one by one: a flood of guesses must not grow the log without bound.
    ++refused_while_locked_;
    return true;
  }
  VCA_INFO(kTarget, "viewer lock-out ended", {"refused", refused_while_locked_});
  locked_until_.reset();
  refused_while_locked_ = 0;
  return false;
}

void PasswordLockout::wrong_password(TimePoint now) {
  ++wrong_in_a_row_;
  const std::chrono::seconds lockout = lockout_after(wrong_in_a_row_);
  if (lockout.count() == 0) return;
  locked_until_ = now + lockout;
  refused_while_locked_ = 0;
  VCA_WARN(kTarget, "too many incorrect passwords; refusing viewers for a while", {"seconds", lockout.count()});
}

}  // namespace app
