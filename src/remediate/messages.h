// The messages of the "remediate" data channel: the viewer requests a repair, approves or denies it;
// the agent proposes a plan, asks once more before a high-risk repair, reports the result or refuses.
// Each message is one JSON object tagged by "t".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "remediate/kind.h"
#include "remediate/plan.h"

namespace remediate {

struct RepairRequest {
  std::string id;
  Kind kind;
};
struct Approve {
  std::string id;
};
struct Deny {
  std::string id;
};
using Request = std::variant<RepairRequest, Approve, Deny>;

// One message of the viewer, read strictly: exactly one JSON object (white space around it only), "t"
// anywhere among its keys, no key twice; a request's other keys besides "t" and "id" form its Kind.
common::Result<Request> read_request(std::string_view text);

inline constexpr std::string_view kConfirmAgainWarning = "This is a higher-risk change. Approve once more to proceed.";

struct Propose {
  std::string id;
  ActionPlan plan;
};
struct ConfirmAgain {
  std::string id;
  std::string warning = std::string(kConfirmAgainWarning);
};
struct RepairResult {
  std::string id;
  Outcome outcome;
};
struct Refused {
  std::string id;
  std::string reason;
};
using RemediateReply = std::variant<Propose, ConfirmAgain, RepairResult, Refused>;

// Compact JSON, keys in their fixed order.
std::string reply_text(const RemediateReply& reply);

// Sends one text message and reports whether the channel took it.
using SendText = std::function<common::Status(std::string_view text)>;

namespace service {

// The largest message the channel carries.
inline constexpr std::size_t kMaxReplySize = 65'535;

// The "result" text, shortened only when it would not fit in one message: the first 20 backups and
// "(and {} more — see the audit log)", then, if still too long, the detail cut on a character boundary
// and ended by "… (see the audit log)". The audit line keeps everything.
std::string result_text(const std::string& id, const Outcome& outcome, std::size_t max_size = kMaxReplySize);

// Sends the reply as one text message; a failure is logged at DEBUG "could not send a remediate
// message" {err} and otherwise ignored. A reply larger than a message carries goes as "refused" in its
// place (with no id when the id alone is too large).
void send_reply(const SendText& channel, const RemediateReply& reply);

}  // namespace service
}  // namespace remediate
