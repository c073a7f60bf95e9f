// The "clipboard" channel's side of a session: the start that builds the shared state, the watcher
// thread and the outbound task, and the handlers for the viewer's frames and for the channel's close.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clipboard/backend.h"
#include "clipboard/channel.h"
#include "clipboard/state.h"
#include "webrtc/peer_connection.h"

namespace clipboard::service {

// Handles one frame of the viewer's (text or binary); frames of a channel are handled one after
// another, in arrival order, since binary frames carry no number. A release's copy is sent beside the
// frames that follow.
boost::asio::awaitable<void> handle_message(std::shared_ptr<const ClipboardChannel> channel,
                                            std::shared_ptr<ClipboardState> state, std::shared_ptr<IncomingSlot> incoming,
                                            bool is_text, std::vector<std::uint8_t> frame, ClipboardAccess access);

// The close handler's work: the outbound task ends now, the watcher at its next round.
void on_close(ClipboardState& state);

// What start registers on the channel.
struct Handlers {
  std::shared_ptr<ClipboardState> state;
  std::shared_ptr<IncomingSlot> incoming;
};

// The portable start: the state, the queue, the watcher thread over `access`, the outbound task on
// `executor`, and the empty incoming slot. A thread that cannot be spawned ends the process.
Handlers start_parts(std::shared_ptr<const ClipboardChannel> channel, boost::asio::any_io_executor executor,
                     ClipboardAccess access);

// Serves a session's "clipboard" channel over the process's clipboard, on the current runtime.
void start(const webrtc::DataChannel& channel);

// Waits up to `limit` until every watcher thread has ended; true when none runs. A watcher ends by
// itself at its next round after its channel closed; a round in the middle of a slow read can take
// longer than any wait. Its channel's outbound task has ended by then, so a watcher that is still
// running posts nothing to the runtime.
bool wait_for_watchers_end(std::chrono::milliseconds limit);

class DataChannelClipboard final : public transfer::DataChannelMessages<ClipboardChannel> {
 public:
  using DataChannelMessages::DataChannelMessages;
  webrtc::HeldBytes hold(std::uint64_t bytes) const override { return channel_.hold(bytes); }
};

// What a viewer's copy in flight counts against the channel's bound: its payload as announced and
// the header's text. The clipboard channel's bound is this much wider than another channel's, so
// that the largest copy fits beside what the channel queues.
inline std::uint64_t incoming_copy_cost(std::uint64_t bytes, std::size_t text_bytes) {
  return webrtc::held_cost(bytes + text_bytes);
}
inline constexpr std::uint64_t kLargestIncomingCopyCost =
    kMaxClipboardBytes + webrtc::kMaxMessageSize + webrtc::kMessageAllowance;

}  // namespace clipboard::service
