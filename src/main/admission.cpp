#include "main/admission.h"

#include "common/log.h"
#include "unattended/password.h"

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

  std::string_view method;
  if (constant_time_equal(incoming.password, state.session_password)) {
    method = "session password";
  } else {
    // The hash is read from the file at every check, not from the copy loaded at start, so a password
    // cleared or replaced meanwhile (by --clear-password, --set-password or the viewer's change)
    // stops working at once. A file that cannot be read refuses.
    auto on_disk = config::load_credentials(state.credentials_path);
    if (on_disk && on_disk->unattended_hash &&
        unattended::verify_password(incoming.password, *on_disk->unattended_hash)) {
      method = "unattended password";
    }
  }

  if (method.empty()) {
    VCA_WARN(kTarget, "refusing: incorrect password", {"viewer", viewer});
    return signaling::send_session_message(sender, "reject", {incoming.session_id, "incorrect password"});
  }
  VCA_INFO(kTarget, "admitting viewer", {"viewer", viewer}, {"session", incoming.session_id},
           {"method", std::string(method)});
  state.admitted_session_id = incoming.session_id;
  return signaling::send_session_message(sender, "accept", {incoming.session_id, ""});
}

}  // namespace app
