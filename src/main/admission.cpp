#include "main/admission.h"

#include "common/log.h"

namespace app {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i)
    acc |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return acc == 0;
}

common::Status admit_viewer(AgentState& state, const signaling::Incoming& incoming,
                            const signaling::SignalingSender& sender) {
  const std::string viewer = incoming.viewer_name.empty() ? "unnamed viewer" : incoming.viewer_name;

  if (state.admitted_session_id) {
    VCA_WARN(kTarget, "refusing: already in a session", {"viewer", viewer}, {"active", *state.admitted_session_id});
    return signaling::send_session_message(sender, "reject", {incoming.session_id, "device is already in a session"});
  }

  // Checked before the password is looked at: while a lock-out runs no guess is compared and no
  // Argon2 computation is spent, so a flood can neither try passwords nor hold the run loop up.
  if (state.password_lockout.refuses(state.now())) {
    return signaling::send_session_message(sender, "reject", {incoming.session_id, kTooManyIncorrectPasswords});
  }

  std::string_view method;
  if (constant_time_equal(incoming.password, state.session_password)) {
    method = "session password";
  } else {
    // The held copy follows the file, so a password cleared or replaced meanwhile (by --clear-password,
    // --set-password, the viewer's change or a ticket link) admits or stops admitting at once.
    auto in_force = state.credentials->current();
    if (in_force && in_force->unattended_hash &&
        state.verify_unattended(incoming.password, *in_force->unattended_hash)) {
      method = "unattended password";
    }
  }

  if (method.empty()) {
    VCA_WARN(kTarget, "refusing: incorrect password", {"viewer", viewer});
    state.password_lockout.wrong_password(state.now());
    return signaling::send_session_message(sender, "reject", {incoming.session_id, "incorrect password"});
  }
  VCA_INFO(kTarget, "admitting viewer", {"viewer", viewer}, {"session", incoming.session_id},
           {"method", std::string(method)});
  state.password_lockout.admitted();
  state.admitted_session_id = incoming.session_id;
  return signaling::send_session_message(sender, "accept", {incoming.session_id, ""});
}

}  // namespace app
