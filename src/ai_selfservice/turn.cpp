#include "ai_selfservice/turn.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/http_status.h"
#include "common/https_post.h"
#include "common/text.h"

namespace ai_selfservice {

namespace {

using Json = common::json::Json;
using OrderedJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kParseContext = "parsing velkarionSelfServiceTurn's response";

template <typename J>
std::string compact(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (common::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    auto [c, n] = common::decode_utf8_at(bytes, i);
    append_utf8(out, c);
    i += n;
  }
  return out;
}

// Windows-1252, which the web's encoding rules also use for the Latin-1 and ASCII labels.
std::string windows_1252(std::string_view bytes) {
  static constexpr std::array<char32_t, 32> k80 = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  for (unsigned char b : bytes) append_utf8(out, b >= 0x80 && b < 0xA0 ? k80[b - 0x80] : char32_t(b));
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The charset parameter of a content type, lower-cased and unquoted; nothing when it names none.
std::optional<std::string> charset_of(const char* content_type) {
  if (content_type == nullptr) return std::nullopt;
  std::string type = lower(content_type);
  size_t at = type.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string value = type.substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = std::string(common::trim_unicode_whitespace(value));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

std::string decode_body(std::string_view bytes, const char* content_type) {
  static constexpr std::array<std::string_view, 10> kLatin = {
      "iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252", "x-cp1252", "cp819"};
  auto charset = charset_of(content_type);
  if (charset && std::find(kLatin.begin(), kLatin.end(), *charset) != kLatin.end()) return windows_1252(bytes);
  return lossy_utf8(bytes);
}

// The answer must begin within the first limit and its body arrive within the second.
struct Deadlines {
  common::HttpsPost* post = nullptr;
  Clock::time_point started;
  std::chrono::milliseconds answer_limit;
  std::chrono::milliseconds body_limit;
  std::optional<Clock::time_point> head_at;
  bool expired = false;

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* d = static_cast<Deadlines*>(self);
    auto now = Clock::now();
    if (!d->head_at && d->post->head_complete()) d->head_at = now;
    bool late = d->head_at ? now - *d->head_at >= d->body_limit : now - d->started >= d->answer_limit;
    if (late) d->expired = true;
    return late ? 1 : 0;
  }
};

struct Exchange {
  long status = 0;
  bool body_complete = false;
  std::string body;
  std::string error;  // set when no answer arrived
};

Exchange post_turn(const TurnClient& client, const std::string& body) {
  Exchange out;
  common::HttpsPost post(client.api.base_url + "/" + std::string(kTurnFunction), body, client.api.ca_pem);
  if (!post.valid()) {
    out.error = "libcurl could not create a request";
    return out;
  }
  post.add_header("content-type: application/json");
  Deadlines deadlines{&post, Clock::now(), client.answer_limit, client.body_limit, std::nullopt, false};
  CURL* h = post.handle();
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Deadlines::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &deadlines);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((client.answer_limit + client.body_limit).count()));
  CURLcode rc = post.perform();
  if (!post.head_complete()) {
    out.error = deadlines.expired ? std::string("operation timed out")
                                  : post.error_text(rc == CURLE_OK ? CURLE_RECV_ERROR : rc);
    return out;
  }
  out.status = post.status();
  out.body_complete = rc == CURLE_OK;
  if (out.body_complete) {
    char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    out.body = out.status >= 200 && out.status <= 299 ? post.answer() : decode_body(post.answer(), type);
  } else {
    out.error = deadlines.expired ? std::string("operation timed out") : post.error_text(rc);
  }
  return out;
}

common::Result<ActionProposal> read_action(const Json& result) {
  auto it = result.find("action");
  if (it == result.end()) return common::Error("missing field `action`");
  if (!it->is_object())
    return common::make_error("invalid type: {}, expected an object for field `action`", common::json::type_name(*it));
  auto type = common::json::required<std::string>(*it, "type");
  if (!type) return std::move(type).error();
  ActionProposal proposal{std::move(*type), {}};
  for (const auto& [key, value] : it->items())
    if (key != "type") proposal.params.emplace(key, value);
  return proposal;
}

}  // namespace

std::string turn_request_body(const SelfServiceSession& session, std::string_view message) {
  Json history = Json::array();
  for (const auto& entry : session.history) history.push_back(Json{{"content", entry.content}, {"role", entry.role}});
  Json data{{"history", std::move(history)}, {"message", std::string(message)}, {"ticketId", session.ticket_id}};
  return compact(Json{{"data", std::move(data)}});
}

common::Result<TurnResult> parse_turn_response(std::string_view body) {
  // A repeated key anywhere is refused, so a second "type" is too.
  auto parsed = common::json::parse(body, common::json::Duplicates::Refuse);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object())
    return common::make_error("invalid type: {}, expected an object", common::json::type_name(*parsed));
  auto result = parsed->find("result");
  if (result == parsed->end()) return common::Error("missing field `result`");
  if (!result->is_object())
    return common::make_error("invalid type: {}, expected an object for field `result`",
                              common::json::type_name(*result));
  auto reply = common::json::required<std::string>(*result, "reply");
  if (!reply) return std::move(reply).error();
  auto action = read_action(*result);
  if (!action) return std::move(action).error();
  return TurnResult{std::move(*reply), std::move(*action)};
}

std::string history_content(const TurnResult& result) {
  OrderedJson action;
  action["type"] = result.action.type;
  for (const auto& [key, value] : result.action.params) action[key] = value;
  OrderedJson entry;
  entry["reply"] = result.reply;
  entry["action"] = std::move(action);
  return compact(entry);
}

std::string fix_key(const ActionProposal& proposal) {
  std::string key = proposal.type + "(";
  bool first = true;
  for (const auto& [name, value] : proposal.params) {
    if (!first) key += "&";
    first = false;
    key += name + "=" + compact(value);
  }
  return key + ")";
}

TurnResult refuse_action(TurnResult result, std::string_view refusal) {
  result.reply += " ";
  result.reply += refusal;
  result.action = ActionProposal{"none", {}};
  return result;
}

void record_failed_fix(SelfServiceSession& session, const ActionProposal& proposal, bool succeeded) {
  if (succeeded) return;
  ++session.failed_fixes[fix_key(proposal)];
}

common::Result<remediate::Kind> proposal_kind(const ActionProposal& proposal) {
  Json object = Json::object();
  object["kind"] = proposal.type;
  for (const auto& [key, value] : proposal.params) object[key] = value;
  auto kind = remediate::read_kind(object);
  if (!kind) return remediate::service::proposal_mismatch_error(kind.error());
  return kind;
}

common::Result<TurnResult> take_turn(SelfServiceSession& session, std::string_view message) {
  Exchange exchange = post_turn(session.client, turn_request_body(session, message));
  if (exchange.status == 0)
    return common::Error(exchange.error).context("calling " + std::string(kTurnFunction));
  if (exchange.status == 429) {
    session.stopped = true;
    session.stop_reason = StopReason::UsageLimit;
    return common::Error("today's self-service AI usage limit has been reached for this ticket");
  }
  if (exchange.status < 200 || exchange.status > 299)
    return common::make_error("AI request failed ({}): {}", common::status_text(exchange.status), exchange.body);
  if (!exchange.body_complete) return common::Error(exchange.error).context(std::string(kParseContext));
  auto parsed = parse_turn_response(exchange.body);
  if (!parsed) return std::move(parsed).error().context(std::string(kParseContext));
  TurnResult result = std::move(*parsed);

  bool refused = false;
  const std::string& type = result.action.type;
  if (type != "none" && type != "ask_user") {
    std::optional<std::string_view> refusal;
    auto failed = session.failed_fixes.find(fix_key(result.action));
    if (failed != session.failed_fixes.end() && failed->second >= 1) {
      refusal = kRepeatRefusal;
    } else if (session.fixes > 3) {
      refusal = kFixCountRefusal;
    } else if (session.repair_started &&
               std::chrono::duration_cast<std::chrono::seconds>(session.now() - *session.repair_started).count() >=
                   1200) {
      refusal = kRepairTimeRefusal;
    } else {
      ++session.fixes;
    }
    if (refusal) {
      result = refuse_action(std::move(result), *refusal);
      refused = true;
    }
  }
  ++session.turns;
  session.history.push_back({"user", std::string(message)});
  session.history.push_back({"assistant", history_content(result)});
  if (result.action.type == "none") {
    session.stopped = true;
    session.stop_reason = refused ? StopReason::Refused : StopReason::AiDone;
  } else if (session.turns > 11) {
    session.stopped = true;
    session.stop_reason = StopReason::TurnLimit;
  }
  return result;
}

}  // namespace ai_selfservice
