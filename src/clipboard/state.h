// What the clipboard side of one session shares between the watcher thread, the outbound task, the
// writer and the channel's handlers, created once per "clipboard" channel.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/message.h"
#include "common/channel.h"
#include "common/poison_mutex.h"
#include "common/watch.h"
#include "webrtc/send_queue.h"

namespace clipboard {

// The largest copy taken in either direction, measured on `data`: exactly this many bytes pass.
inline constexpr std::uint64_t kMaxClipboardBytes = 33'554'432;

// SHA-1 over the format's wire name, one zero byte and `data`; `text` takes no part.
using Fingerprint = std::array<std::uint8_t, 20>;
Fingerprint fingerprint(const ClipContent& content);

// Suppression of the agent's own writes (own_write) and of repeats (last_fingerprint).
struct Fingerprints {
  std::optional<Fingerprint> own_write;
  std::optional<Fingerprint> last_fingerprint;
};

// The session's sharing switches. Every session starts with all three on and nothing changes them;
// they are still checked where a copy is let through.
struct Switches {
  bool outbound = true;       // machine copies go to the viewer
  bool inbound = true;        // viewer copies are written to the machine's clipboard
  bool guard_secrets = true;  // credential-looking machine copies are held back
};

// The channel's close as something a task can wait for; set once, by the close handler.
class CloseSignal {
 public:
  CloseSignal() {
    auto [tx, rx] = common::make_watch(false);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  void set() const { (void)tx_.send(true); }
  // Its async_changed completes once the close is set, at once when it is already.
  common::WatchReceiver<bool> reader() const { return rx_; }

 private:
  common::WatchSender<bool> tx_;
  // Never waited on: it keeps a close that comes before any reader exists.
  common::WatchReceiver<bool> rx_;
};

struct ClipboardState {
  explicit ClipboardState(Switches switches = {})
      : outbound(switches.outbound), inbound(switches.inbound), guard_secrets(switches.guard_secrets) {}
  ClipboardState(const ClipboardState&) = delete;
  ClipboardState& operator=(const ClipboardState&) = delete;

  // The one machine copy held back as a likely credential; a later hold replaces it, a release
  // takes it out.
  common::PoisonableMutex<std::optional<ClipContent>> held_copy;
  // The seq last given to a machine copy; each snapshot takes the next one, so the first is 1.
  std::atomic<std::uint64_t> last_seq{0};
  common::PoisonableMutex<Fingerprints> guard;
  // Cleared once, when the channel closes; the watcher stops when it finds it false.
  std::atomic<bool> active{true};
  // Set with `active` cleared. The outbound task ends on it rather than on the end of the watcher's
  // queue: a watcher in the middle of a long read may end only after the runtime has gone, and its
  // queue's end would then complete the task's wait there.
  CloseSignal closed;
  const bool outbound;
  const bool inbound;
  const bool guard_secrets;
};

// A viewer copy being received.
struct IncomingCopy {
  std::vector<std::uint8_t> buffer;  // the payload bytes so far
  std::optional<std::string> text;   // the header's "text"
  std::uint64_t seq = 0;
  std::uint64_t bytes = 0;  // the announced payload size
  ClipFormat format = ClipFormat::Text;
  // The copy's count against the channel's bound, from its header until it ends or is replaced.
  webrtc::HeldBytes held;
};

// The channel's one slot for the viewer copy in flight.
using IncomingSlot = common::PoisonableMutex<std::optional<IncomingCopy>>;

// The watcher's snapshots on their way to the outbound task; dropping the sending end ends the queue.
using SnapshotSender = common::Sender<ClipContent>;
using SnapshotReceiver = common::Receiver<ClipContent>;
inline std::pair<SnapshotSender, SnapshotReceiver> make_snapshot_queue() {
  return common::make_channel<ClipContent>();
}

}  // namespace clipboard
