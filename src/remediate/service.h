// The service of a session's "remediate" channel: plans a requested repair and proposes it, keeps the
// proposal until the viewer approves or denies it, asks once more before a high-risk repair, runs an
// approved repair through the executor on the blocking pool and reports its outcome. The person at the
// machine learns of each repair through two chat notices.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/channel.h"
#include "common/window_line.h"
#include "common/result.h"
#include "remediate/audit.h"
#include "remediate/catalog.h"
#include "remediate/messages.h"
#include "webrtc/send_queue.h"

namespace webrtc {
class DataChannel;
}

namespace remediate::service {

// System lines for the session's chat window.
using ChatNotices = common::Sender<common::WindowLine>;

// A proposal that was neither executed nor denied yet: the full plan, not the shortened copy shown.
// It counts against the channel's bound while it waits (`held`): the viewer chooses how many it asks
// for, so past the bound the session ends rather than the table growing.
struct PendingRepair {
  std::unique_ptr<CatalogAction> action;
  ActionPlan plan;
  bool confirmed_once = false;
  webrtc::HeldBytes held;
};

// Request id (compared byte for byte) to its proposal; locked only around one lookup, insert or removal.
struct PendingTable {
  std::mutex mutex;
  std::map<std::string, PendingRepair> entries;
};

using ActionFactory = std::function<std::unique_ptr<CatalogAction>(const Kind&)>;

// Counts bytes against the channel's bound for as long as the result lives; empty once the bound was met.
using HoldBytes = std::function<webrtc::HeldBytes(std::uint64_t bytes)>;

// What every message of the channel shares.
struct State {
  SendText channel;
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<audit::AuditLog> audit;
  ChatNotices notices;
  ActionFactory build_action;
  // Empty: nothing is counted (a channel without a bound).
  HoldBytes hold;
};

// The portable start: an empty pending table and the audit log at `audit_path`. Either failing logs
// ERROR "could not open the remediation audit log" {err} and gives nothing: the channel gets no
// handler. Otherwise logs INFO "remediation channel active" and gives the state for the handler.
// Each pending repair is counted through `hold` from its proposal until it is approved, denied or
// the channel's handler goes; one that the bound does not take is not kept and not proposed.
std::optional<State> open_service(SendText channel, ChatNotices notices,
                                  const common::Result<std::filesystem::path>& audit_path,
                                  ActionFactory build_action = actions::build_action, HoldBytes hold = {});

// Starts the service on the session's channel (the shipped wiring). Never fails the session.
void start(const webrtc::DataChannel& channel, ChatNotices notices);

// Handles one message of the viewer; text and binary messages alike.
boost::asio::awaitable<void> handle_message(State state, std::string bytes);

// The copy of the plan that is proposed: at most 20 touches, then one "file" touch
// "(and {} more — see the description)".
ActionPlan proposal_copy(const ActionPlan& plan);

// The body of the repair task on the blocking pool: runs the executor and releases what it was given.
Outcome run_repair_blocking(std::unique_ptr<CatalogAction> action, ActionPlan plan,
                            std::shared_ptr<audit::AuditLog> audit);

}  // namespace remediate::service
