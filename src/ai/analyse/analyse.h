// One root-cause analysis by a large language model through the Messages API: the key from the
// environment, the schema the answer must follow, the single request and the strict reading of its
// answer. Nothing here runs a suggested step, logs, or retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "common/result.h"

namespace ai::analyse {

enum class Confidence { High, Medium, Low };
enum class StepRisk { Safe, Caution, Destructive };

struct Step {
  std::string action;
  std::string why;
  StepRisk risk = StepRisk::Safe;
  bool operator==(const Step&) const = default;
};

struct Diagnosis {
  std::string summary;
  std::string root_cause;
  Confidence confidence = Confidence::Low;
  std::vector<Step> steps;
  std::vector<std::string> unknowns;
  bool operator==(const Diagnosis&) const = default;
};

// The public Messages API; the request goes to "{base}/v1/messages".
inline constexpr std::string_view kMessagesApiBase = "https://api.anthropic.com";
inline constexpr std::chrono::milliseconds kRequestDeadline{180'000};

// Where the request goes and how long it may take. The defaults are the real service, the platform's
// verifier and 180 s for the whole exchange; only tests set anything else.
struct Endpoint {
  std::string base_url{kMessagesApiBase};
  std::optional<std::string> ca_pem;
  std::chrono::milliseconds deadline = kRequestDeadline;
};

// ZORV_ANTHROPIC_API_KEY, else ANTHROPIC_API_KEY: the first that is set, valid UTF-8 and not blank,
// trimmed of white space.
std::optional<std::string> api_key();

common::json::Json diagnosis_schema();

// The system rules sent with every request.
std::string_view rules_text();

// The compact request body, keys byte-sorted at every level.
std::string request_body(std::string_view prompt);

// The text when it has at most `max_chars` scalar values; otherwise its first `max_chars` and "…".
std::string truncate(std::string_view text, std::size_t max_chars);

// The model's text read as a Diagnosis: five required keys in any order, unknown keys ignored, a
// repeated key refused, the enums in lower case, nothing after the value.
common::Result<Diagnosis> parse_diagnosis(std::string_view text);

// What an answer with this status and body means (the body read whole).
common::Result<Diagnosis> read_answer(long status, std::string_view body);

// The blocking exchange: one POST, no retry.
common::Result<Diagnosis> request_diagnosis(const Endpoint& endpoint, std::string_view api_key,
                                            std::string_view prompt);

// The same on the runtime's blocking pool. Pass named values: g++ 12 destroys a class prvalue passed
// by value to a coroutine twice.
boost::asio::awaitable<common::Result<Diagnosis>> diagnose(std::string api_key, std::string prompt,
                                                           Endpoint endpoint = {});

}  // namespace ai::analyse
