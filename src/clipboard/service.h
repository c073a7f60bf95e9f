// The clipboard service's portable core: sending messages and copies to the viewer, the outbound
// task that decides which machine copies go, and the completion of a viewer copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "clipboard/channel.h"
#include "clipboard/message.h"
#include "clipboard/secrets.h"
#include "clipboard/state.h"

namespace clipboard::service {

// Why a copy is not sent or not applied; its text is the "reason" of a "no" message.
struct TooLarge {};
struct LooksLike {
  secrets::SecretKind kind;
};
struct SharingOff {};
using RefusalReason = std::variant<TooLarge, LooksLike, SharingOff>;

// "the clipboard holds more than 32 MB", "it looks like <label>",
// "clipboard sharing is off in this direction".
std::string to_string(const RefusalReason& reason);

// Queues one message as a text frame; a refused one is logged at DEBUG and otherwise ignored.
void send_message(const ClipboardChannel& channel, const Message& message);

// The "clip" header of a copy: with the text alternative, unless that would make the message longer
// than the channel carries; then without it (the payload still carries the copy).
std::string copy_header(const ClipContent& content, std::uint64_t seq);

// Sends one copy as "clip", its payload in paced 16,384-byte frames (each queued once the last one
// went) and "end", holding the channel's copy lock throughout. A header or frame that cannot be sent
// abandons the copy: nothing more of it goes out. `content` is borrowed until the returned operation
// finishes.
boost::asio::awaitable<void> send_copy(const ClipboardChannel& channel, const ClipContent& content,
                                       std::uint64_t seq);

// The outbound task: numbers every snapshot, refuses those that may not go, holds back those that
// look like credentials and sends the rest, one after another, until the queue ends or the channel
// closes (`state->closed`), whichever comes first.
boost::asio::awaitable<void> forward_copies(SnapshotReceiver snapshots, std::shared_ptr<ClipboardState> state,
                                            std::shared_ptr<const ClipboardChannel> channel);

// The content of a finished viewer copy; nothing when fewer or more bytes arrived than announced.
std::optional<ClipContent> finish_incoming(IncomingCopy copy);

}  // namespace clipboard::service
