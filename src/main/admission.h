#pragma once

#include <string_view>

#include "main/agent_state.h"
#include "signaling/messages.h"

namespace app {

inline constexpr const char* kTooManyIncorrectPasswords = "too many incorrect passwords; try again later";

// Equal only when both have the same length and every byte matches; the time taken does not depend on
// where the first difference lies.
bool constant_time_equal(std::string_view a, std::string_view b);

// Admits or refuses one viewer and queues exactly one "accept" or "reject". Refusals for a wrong
// password are counted, and repeated ones lock every viewer out for a while (PasswordLockout). The
// error is the error of queuing that answer.
common::Status admit_viewer(AgentState& state, const signaling::Incoming& incoming,
                            const signaling::SignalingSender& sender);

}  // namespace app
