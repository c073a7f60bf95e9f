// The service of a session's "transfer" channel: binary frames, put, done and cancel go to the inbox;
// get sends a file of the machine to the viewer in paced frames; list answers with the entries of a
// folder. The stack hands over one frame at a time, and each is answered before the next is handled.
// Gets run beside the frames that follow them, one at a time and in the order asked (their frames carry
// no id): a get waiting its turn holds nothing up, and counts against the channel's bound meanwhile.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "transfer/inbox.h"
#include "transfer/messages.h"
#include "transfer/paced_send.h"
#include "webrtc/peer_connection.h"

namespace transfer::service {

// What the service needs of its channel: paced frames for file bytes, one queued text message per
// reply, and the channel's bound for what waits (webrtc::DataChannel::hold).
class TransferChannel : public PacedChannel {
 public:
  virtual common::Status send_text(std::string_view text) const = 0;
  // A file's progress is state: it takes the place of the same file's progress that has not gone yet.
  virtual common::Status set_progress(const std::string& id, std::string text) const = 0;
  virtual webrtc::DataChannelState ready_state() const = 0;
  // Counts `bytes` against the channel's bound while the result lives; empty once the bound was met.
  virtual webrtc::HeldBytes hold(std::uint64_t bytes) const = 0;
};

class DataChannelTransfer final : public DataChannelMessages<TransferChannel> {
 public:
  using DataChannelMessages::DataChannelMessages;
  webrtc::HeldBytes hold(std::uint64_t bytes) const override { return channel_.hold(bytes); }
  common::Status set_progress(const std::string& id, std::string text) const override {
    return channel_.set_state(webrtc::StateSlot::Progress, id, std::move(text));
  }
  webrtc::DataChannelState ready_state() const override { return channel_.ready_state(); }
};

// A get asked and not yet begun, counted against the channel's bound until its turn.
struct PendingGet {
  std::string id;
  std::string path;
  webrtc::HeldBytes held;
};

// The gets of one channel in the order asked; one task works through them.
class GetLine {
 public:
  // Adds a get; true when no task works through the line, so the caller starts one.
  bool add(PendingGet get);
  // The next get, or nothing: the line is empty and the task that asked ends.
  std::optional<PendingGet> next();
  // Drops every get still waiting (the channel closed: none of them could go).
  void drop_waiting();

 private:
  std::mutex mutex_;
  std::deque<PendingGet> waiting_;
  bool running_ = false;
};

// What every frame's task shares with the others of its channel.
struct State {
  std::shared_ptr<const TransferChannel> channel;
  std::shared_ptr<Files> files = std::make_shared<Files>();
  std::shared_ptr<Current> current = std::make_shared<Current>();
  std::shared_ptr<GetLine> gets = std::make_shared<GetLine>();
};

// Installs the message, close and open handlers ("transfer channel open" at DEBUG). Cannot fail. Once
// the channel closed, the gets still waiting their turn are dropped; the one in progress ends at its
// next frame.
void start(const webrtc::DataChannel& channel);

// One queued text message ("progress" as the file's state); a channel that does not take it is ignored
// (nothing is logged or retried). A reply larger than a message carries goes as "err" in its place
// (with no id when the id alone is too large). True when the reply itself was queued.
bool send_reply(const TransferChannel& channel, const TransferReply& reply);

// Handles one frame of the viewer.
boost::asio::awaitable<void> handle_message(State state, webrtc::DataChannelMessage frame);

// Works through the channel's gets, one after another, until none waits.
boost::asio::awaitable<void> run_gets(State state);

// The get: "sending", the file's bytes in frames of at most 16,384 bytes, "sent"; or "err".
boost::asio::awaitable<void> send_file(const TransferChannel& channel, std::string id, std::string path);

// The refusal of a get or list path holding U+0000, which the system's calls would cut the path at.
inline constexpr std::string_view kPathCharNotAllowed = "the path contains a character that is not allowed";

// The reply to a list: the folder's entries, folders first, then by Unicode lower case; "err" when the
// path is refused, the folder cannot be opened or read to its end, or its listing would not fit in one
// message.
TransferReply list_directory(const std::string& id, const std::string& path);

// The fewest bytes one entry takes in a listing besides its name: {"name":"","is_dir":true,"size":0}.
inline constexpr std::size_t kLeastListingEntryBytes = 33;

// One step of reading a folder: the next entry, nothing at the end, or the system's error text.
using NextEntry = std::function<common::Result<std::optional<std::filesystem::directory_entry>>()>;
// The reply to a list from the entries `next` reads (the folder itself, or a test's reading of it).
TransferReply list_entries(const std::string& id, const std::string& path, const NextEntry& next);

// WARN "transfer failed" {id, reason}, then "err" {id, reason}.
void report_failure(const TransferChannel& channel, const std::string& id, std::string reason);

}  // namespace transfer::service
