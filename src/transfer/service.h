// The service of a session's "transfer" channel: binary frames, put, done and cancel go to the inbox;
// get sends a file of the machine to the viewer through the pacing gate; list answers with the
// entries of a folder. The stack hands over one frame at a time; a get runs beside the frames behind it,
// one get at a time, so only a second get holds up the frames behind it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async_lock.h"
#include "transfer/inbox.h"
#include "transfer/messages.h"
#include "transfer/paced_send.h"
#include "webrtc/peer_connection.h"

namespace transfer::service {

// What the service needs of its channel: pacing for file bytes and one text frame per reply.
class TransferChannel : public PacedChannel {
 public:
  virtual common::Status send_text(std::string_view text) const = 0;
};

using DataChannelTransfer = DataChannelMessages<TransferChannel>;

// What every frame's task shares with the others of its channel.
struct State {
  std::shared_ptr<const TransferChannel> channel;
  std::shared_ptr<Files> files = std::make_shared<Files>();
  std::shared_ptr<Current> current = std::make_shared<Current>();
  // Held by the get in progress for as long as it sends.
  std::shared_ptr<common::AsyncLock> gets = std::make_shared<common::AsyncLock>();
};

// Installs the message handler and then the open handler ("transfer channel open" at DEBUG). Cannot fail.
void start(const webrtc::DataChannel& channel);

// One text frame; a channel that does not take it is ignored (nothing is logged or retried).
void send_reply(const TransferChannel& channel, const TransferReply& reply);

// Handles one frame of the viewer.
boost::asio::awaitable<void> handle_message(State state, webrtc::DataChannelMessage frame);

// Runs one get in its turn and ends the turn with it.
boost::asio::awaitable<void> run_get(State state, common::AsyncLock::Guard turn, std::string id, std::string path);

// The get: "sending", the file's bytes in frames of at most 16,384 bytes, "sent"; or "err".
boost::asio::awaitable<void> send_file(const TransferChannel& channel, std::string id, std::string path);

// The refusal of a get or list path holding U+0000, which the system's calls would cut the path at.
inline constexpr std::string_view kPathCharNotAllowed = "the path contains a character that is not allowed";

// The reply to a list: the folder's entries, folders first, then by Unicode lower case; "err" when the
// path is refused, the folder cannot be opened or read to its end, or its listing would not fit in one
// message.
TransferReply list_directory(const std::string& id, const std::string& path);

// One step of reading a folder: the next entry, nothing at the end, or the system's error text.
using NextEntry = std::function<common::Result<std::optional<std::filesystem::directory_entry>>()>;
// The reply to a list from the entries `next` reads (the folder itself, or a test's reading of it).
TransferReply list_entries(const std::string& id, const std::string& path, const NextEntry& next);

// WARN "transfer failed" {id, reason}, then "err" {id, reason}.
void report_failure(const TransferChannel& channel, const std::string& id, std::string reason);

}  // namespace transfer::service
