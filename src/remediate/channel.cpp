// The service on the WebRTC adapter's channel.
#include "remediate/service.h"

#include "webrtc/peer_connection.h"

namespace remediate::service {

void start(const webrtc::DataChannel& channel, ChatNotices notices) {
  SendText send = [channel](std::string_view text) { return channel.send_text(text); };
  HoldBytes hold = [channel](std::uint64_t bytes) { return channel.hold(bytes); };
  auto state = open_service(std::move(send), std::move(notices), audit::audit_log_path(), actions::build_action,
                            std::move(hold));
  if (!state) return;
  // A plain lambda that hands over to the named coroutine (see common/runtime.h).
  channel.on_message(
      [state = std::move(*state)](webrtc::DataChannelMessage message) {
        return handle_message(state, std::string(message.text()));
      },
      webrtc::IncomingPace::RequestsWaitForAnswers);
}

}  // namespace remediate::service
