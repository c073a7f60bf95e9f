// The conversation state of one "Ask AI" window: the current issue's history, its counters and limits,
// and whether it may take further turns. An issue runs from the window's start, or from a new-issue
// reset, to the turn that stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai_selfservice/backend.h"
#include "common/result.h"

namespace ai_selfservice {

enum class StopReason { AiDone, Refused, TurnLimit, UsageLimit, ClosedByPerson };

struct HistoryEntry {
  std::string role;  // "user" or "assistant"
  std::string content;
  bool operator==(const HistoryEntry&) const = default;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How turns reach the backend: the address, and the limits for the answer and then for its body.
struct TurnClient {
  BackendApi api;
  std::chrono::milliseconds answer_limit{30000};
  std::chrono::milliseconds body_limit{30000};
};

struct SelfServiceSession {
  std::string ticket_id;
  std::vector<HistoryEntry> history;
  std::optional<std::chrono::steady_clock::time_point> repair_started;
  TurnClient client;
  std::map<std::string, uint32_t> failed_fixes;
  uint32_t turns = 0;
  uint32_t fixes = 0;
  bool stopped = false;
  std::optional<StopReason> stop_reason;
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };

  // A new issue: history, failure records and counters cleared, the repair clock started, open again.
  void reset();
};

// The session and the one lock that guards it, shared by a window's request handling and its loop.
struct SharedSession {
  std::mutex lock;
  SelfServiceSession session;
};

// A session for the ticket with its client; fails with "building the self-service AI HTTP client" over
// the cause when no HTTP client can be made.
common::Result<SelfServiceSession> make_session(std::string ticket_id, TurnClient client = {},
                                                MonotonicClock now = nullptr);

}  // namespace ai_selfservice
