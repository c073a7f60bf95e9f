// One turn of the self-service conversation: the message and the history to the backend, the
// AI's reply and proposed action back, the repair guards, the history and the stop rules. Also the fix
// key of a proposal, the failure records, and the reading of a proposal as a catalogue repair.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ai_selfservice/session.h"
#include "common/json.h"
#include "common/result.h"
#include "remediate/kind.h"

namespace ai_selfservice {

inline constexpr std::string_view kTurnFunction = "velkarionSelfServiceTurn";

struct ActionProposal {
  std::string type;                               // "none", "ask_user" or a repair
  std::map<std::string, common::json::Json> params;  // every other key, ordered by key bytes
  bool operator==(const ActionProposal&) const = default;
};

struct TurnResult {
  std::string reply;
  ActionProposal action;
  bool operator==(const TurnResult&) const = default;
};

inline constexpr std::string_view kRepeatRefusal =
    "I already tried this exact fix and it didn't work — I won't repeat it. This needs a closer look rather than "
    "trying the same thing again.";
inline constexpr std::string_view kFixCountRefusal =
    "This issue has already tried 4 automated fix(es) without being resolved — I'll stop here rather than keep "
    "experimenting.";
inline constexpr std::string_view kRepairTimeRefusal =
    "This issue has been in automated repair for a while without resolving — I'll stop here rather than keep "
    "trying fixes.";

// {"data":{"history":[{"content":…,"role":…},…],"message":…,"ticketId":…}}, compact.
std::string turn_request_body(const SelfServiceSession& session, std::string_view message);

// A successful answer: {"result":{"reply":text,"action":{"type":text,…}}}, other keys ignored, a
// repeated key refused.
common::Result<TurnResult> parse_turn_response(std::string_view body);

// {"reply":…,"action":{"type":…,<params>}}: the assistant's history entry.
std::string history_content(const TurnResult& result);

// "type(key=<compact JSON>&…)".
std::string fix_key(const ActionProposal& proposal);

// The old reply, a blank and the refusal; the action "none" without parameters.
TurnResult refuse_action(TurnResult result, std::string_view refusal);

// Counts a failed, declined or unplannable repair against its fix key; a success changes nothing.
void record_failed_fix(SelfServiceSession& session, const ActionProposal& proposal, bool succeeded);

// The proposal read as a catalogue repair: "kind" = the type (a "kind" parameter wins), then the
// parameters. "the AI's proposal did not match the catalog: {e}" when it does not read.
common::Result<remediate::Kind> proposal_kind(const ActionProposal& proposal);

// One turn with the session locked by the caller.
common::Result<TurnResult> take_turn(SelfServiceSession& session, std::string_view message);

}  // namespace ai_selfservice
