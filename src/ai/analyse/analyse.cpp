/*
 * Builds one HTTPS request that carries the evidence prompt, the system rules and a JSON schema,
 * and turns the response into a Diagnosis or an error with context. Control runs from diagnose,
 * which moves the blocking work off the coroutine, to request_diagnosis for the exchange, then to
 * read_answer for the response envelope and parse_diagnosis for the JSON text inside it. The
 * accepted enum words stand both in diagnosis_schema and in the readers' tables, so a change to
 * one needs the same change in the other. The functions share no mutable state; failures travel
 * back as Result values, and the first one found ends the work.
 */
#include "ai/analyse/analyse.h"

#include <fmt/format.h>

#include "common/http_status.h"
#include "common/https_post.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/wide.h"

namespace ai::analyse {
namespace {

using common::json::Json;

// The rules use words the schema defines, such as confidence "low" and risk "destructive";
// renaming one of those values means changing this text as well.
constexpr std::string_view kRules =
    "You are diagnosing a physical device from evidence collected over USB or from the operating system. The "
    "person reading your answer may not be technical.\n"
    "\n"
    "Rules:\n"
    "- Name one root cause, not a list of possibilities. If the evidence genuinely does not support one, set "
    "confidence to low and say what is missing.\n"
    "- Order steps cheapest and safest first. A cable is checked before a driver is reinstalled, and a driver "
    "before anything is erased.\n"
    "- Classify each step's risk honestly. 'destructive' means it can lose data or render hardware unusable; "
    "never soften that.\n"
    "- Do not suggest a factory reset, a reflash, or a wipe unless the evidence shows nothing else can work, and "
    "say what will be lost when you do.\n"
    "- Say what you cannot tell from the evidence. Omissions stated plainly are more useful than confident "
    "guesses.";

// Shared by the key check and by failures before a response head arrives, so both read as a failed
// call and not as a bad answer.
constexpr std::string_view kCallContext = "calling the Claude API";

// An unset variable and one holding nothing but white space give the same empty result, which is
// what lets api_key move on to its second name.
std::optional<std::string> key_from(const char* name) {
  auto value = common::env_unicode(name);
  if (!value) return std::nullopt;
  auto trimmed = common::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// libcurl sends header values as given: a line break would split the request. Printable ASCII and
// tab only, checked before anything is sent.
bool valid_header_value(std::string_view value) {
  // DEL (0x7F) and the bytes of non-ASCII characters lie above 0x7E and are refused too. An empty
  // value passes, as api_key has already dropped blank keys.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Matches exactly, case included: "High" for `confidence` fails with "unknown variant `High`,
// expected one of `high`, `medium`, `low` for field `confidence`". The array's length is deduced,
// so a value added to a table is accepted and listed in the message without further change.
template <typename Enum, size_t N>
common::Result<Enum> read_enum(const Json& object, std::string_view key,
                               const std::pair<std::string_view, Enum> (&values)[N]) {
  auto text = common::json::required<std::string>(object, key);
  if (!text) return std::move(text).error();
  for (const auto& [name, value] : values)
    if (*text == name) return value;
  std::string expected;
  // The separator depends on whether the text is still empty, so the first name gets no leading
  // comma.
  for (const auto& [name, value] : values) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
  return common::make_error("unknown variant `{}`, expected one of {} for field `{}`", *text, expected, key);
}

// Reads an array item by item through the given function. The first bad item fails the whole list,
// so a caller gets no partial result; an empty array gives an empty vector.
template <typename T>
common::Result<std::vector<T>> read_list(const Json& object, std::string_view key,
                                         common::Result<T> (*read)(const Json&, std::string_view)) {
  auto list = common::json::required<Json>(object, key);
  if (!list) return std::move(list).error();
  if (!list->is_array())
    return common::make_error("invalid type: {}, expected a sequence for field `{}`", common::json::type_name(*list), key);
  std::vector<T> out;
  for (const auto& item : *list) {
    auto value = read(item, key);
    if (!value) return std::move(value).error();
    out.push_back(std::move(*value));
  }
  return out;
}

// The key is that of the surrounding list, since an item has no name of its own to show in the
// message.
common::Result<std::string> read_unknown(const Json& item, std::string_view key) {
  if (!item.is_string())
    return common::make_error("invalid type: {}, expected a string in field `{}`", common::json::type_name(item), key);
  return item.get<std::string>();
}

// The unnamed second parameter is there to fit the function pointer read_list takes. Fields are
// checked in the order action, why, risk, and the first failure is the one reported.
common::Result<Step> read_step(const Json& item, std::string_view) {
  if (!item.is_object())
    return common::make_error("invalid type: {}, expected struct Step", common::json::type_name(item));
  // These words must equal the risk enum in diagnosis_schema: one offered there but absent here
  // would make the whole diagnosis fail.
  static const std::pair<std::string_view, StepRisk> kRisks[] = {
      {"safe", StepRisk::Safe}, {"caution", StepRisk::Caution}, {"destructive", StepRisk::Destructive}};
  Step step;
  auto action = common::json::required<std::string>(item, "action");
  if (!action) return std::move(action).error();
  auto why = common::json::required<std::string>(item, "why");
  if (!why) return std::move(why).error();
  auto risk = read_enum(item, "risk", kRisks);
  if (!risk) return std::move(risk).error();
  return Step{std::move(*action), std::move(*why), *risk};
}

}  // namespace

std::optional<std::string> api_key() {
  if (auto key = key_from("ZORV_ANTHROPIC_API_KEY")) return key;
  return key_from("ANTHROPIC_API_KEY");
}

std::string_view rules_text() { return kRules; }

// Describes the shape parse_diagnosis reads. A property added here as required reaches callers
// once Diagnosis and its reader know it too, because the reader ignores keys it does not know.
Json diagnosis_schema() {
  // In these initialisers a braced list of pairs that start with a string becomes an object, so
  // {{"type", "string"}} is {"type":"string"}. Json::array marks the plain lists explicitly.
  Json step = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", Json::array({"action", "why", "risk"})},
      {"properties",
       {{"action", {{"type", "string"}}},
        {"why", {{"type", "string"}}},
        {"risk", {{"type", "string"}, {"enum", Json::array({"safe", "caution", "destructive"})}}}}},
  };
  return Json{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", Json::array({"summary", "root_cause", "confidence", "steps", "unknowns"})},
      {"properties",
       {{"summary",
         {{"type", "string"}, {"description", "One or two sentences a non-technical person can act on."}}},
        {"root_cause", {{"type", "string"}, {"description", "The single most likely underlying cause."}}},
        {"confidence", {{"type", "string"}, {"enum", Json::array({"high", "medium", "low"})}}},
        {"steps", {{"type", "array"}, {"items", step}}},
        {"unknowns",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "What could not be determined from the evidence supplied."}}}}},
  };
}

std::string request_body(std::string_view prompt) {
  Json body = {
      {"max_tokens", 16000},
      {"messages", Json::array({Json{{"content", std::string(prompt)}, {"role", "user"}}})},
      {"model", "claude-opus-5"},
      {"output_config", {{"effort", "high"}, {"format", {{"schema", diagnosis_schema()}, {"type", "json_schema"}}}}},
      {"system", std::string(kRules)},
  };
  // The prompt is UTF-8 already; a stray invalid byte is sent as U+FFFD rather than failing the dump.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Here i is a byte offset while count runs in characters, so a cut cannot fall inside a multi-byte
// character. For "aéb" with a limit of 2, i goes 0, 1, 3; at count 2 a byte is still left, and the
// result is "aé…". With a limit of 3 the loop ends first and the text comes back unchanged.
std::string truncate(std::string_view text, std::size_t max_chars) {
  size_t i = 0;
  for (size_t count = 0; i < text.size(); ++count) {
    if (count == max_chars) return std::string(text.substr(0, i)) + "…";
    i += common::decode_utf8_at(text, i).second;
  }
  return std::string(text);
}

common::Result<Diagnosis> parse_diagnosis(std::string_view text) {
  // Refusing duplicates means a second root_cause, say, is an error and not a silent choice
  // between two values.
  auto parsed = common::json::parse(text, common::json::Duplicates::Refuse);
  if (!parsed) return std::move(parsed).error();
  const Json& v = *parsed;
  if (!v.is_object())
    return common::make_error("invalid type: {}, expected struct Diagnosis", common::json::type_name(v));
  static const std::pair<std::string_view, Confidence> kConfidences[] = {
      {"high", Confidence::High}, {"medium", Confidence::Medium}, {"low", Confidence::Low}};
  Diagnosis d;
  auto summary = common::json::required<std::string>(v, "summary");
  if (!summary) return std::move(summary).error();
  auto root_cause = common::json::required<std::string>(v, "root_cause");
  if (!root_cause) return std::move(root_cause).error();
  auto confidence = read_enum(v, "confidence", kConfidences);
  if (!confidence) return std::move(confidence).error();
  auto steps = read_list<Step>(v, "steps", &read_step);
  if (!steps) return std::move(steps).error();
  auto unknowns = read_list<std::string>(v, "unknowns", &read_unknown);
  if (!unknowns) return std::move(unknowns).error();
  return Diagnosis{std::move(*summary), std::move(*root_cause), *confidence, std::move(*steps), std::move(*unknowns)};
}

// The order of the checks decides which error is seen: HTTP status first, then a refusal by the
// model, then a missing text block, then the shape of the diagnosis.
common::Result<Diagnosis> read_answer(long status, std::string_view raw_body) {
  // Replacing invalid UTF-8 up front lets the same string be quoted in an error and given to the
  // parser.
  const std::string body = common::utf8_lossy(raw_body);
  if (status < 200 || status > 299)
    return common::make_error("the Claude API returned {}: {}", common::status_text(status), truncate(body, 500));
  auto parsed = common::json::parse(body);
  if (!parsed) return std::move(parsed).error().context("the API response was not valid JSON");
  const Json& answer = *parsed;
  // A refusal is looked for before the content; otherwise it would surface as a missing text block
  // or a malformed diagnosis, and its explanation would be lost.
  if (answer.is_object()) {
    auto reason = answer.find("stop_reason");
    if (reason != answer.end() && reason->is_string() && reason->get<std::string>() == "refusal") {
      std::string explanation = "no explanation given";
      auto details = answer.find("stop_details");
      if (details != answer.end() && details->is_object()) {
        auto text = details->find("explanation");
        if (text != details->end() && text->is_string()) explanation = text->get<std::string>();
      }
      return common::make_error("the model declined to answer: {}", explanation);
    }
  }
  // Points into parsed, which lives until the function returns, so the text is not copied. It
  // stays null when the first text block has no string under "text", and that case ends in the
  // same error as having no such block.
  const Json* block_text = nullptr;
  bool found = false;
  if (answer.is_object()) {
    auto content = answer.find("content");
    if (content != answer.end() && content->is_array()) {
      for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type == block.end() || !type->is_string() || type->get<std::string>() != "text") continue;
        found = true;
        auto text = block.find("text");
        if (text != block.end() && text->is_string()) block_text = &*text;
        break;  // a later text block is never looked at
      }
    }
  }
  if (!found || block_text == nullptr) return common::Error("the API response contained no text block");
  const std::string& text = block_text->get_ref<const std::string&>();
  auto diagnosis = parse_diagnosis(text);
  if (!diagnosis)
    return std::move(diagnosis)
        .error()
        .context(fmt::format("the diagnosis was not in the expected shape: {}", truncate(text, 300)));
  return diagnosis;
}

common::Result<Diagnosis> request_diagnosis(const Endpoint& endpoint, std::string_view api_key,
                                            std::string_view prompt) {
  // Checked before the request object exists, so a bad key is reported without opening a
  // connection.
  if (!valid_header_value(api_key))
    return common::Error("the API key holds a character that cannot be sent in a request header")
        .context(std::string(kCallContext));
  common::HttpsPost post(endpoint.base_url + "/v1/messages", request_body(prompt), endpoint.ca_pem);
  if (!post.valid()) return common::Error("libcurl could not create a request").context("building the HTTP client");
  post.add_header("content-type: application/json");
  // The key goes into this header only: nothing here logs, and libcurl's verbose output stays off.
  post.add_header(fmt::format("x-api-key: {}", api_key));
  post.add_header("anthropic-version: 2023-06-01");
  // libcurl reads this option as a long from a variadic argument, hence the cast. The limit covers
  // the whole transfer, connecting included; a value of 0 would mean no limit.
  curl_easy_setopt(post.handle(), CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.deadline.count()));

  CURLcode rc = post.perform();
  // Whether the response head arrived separates a failed call from a failed read. If curl reports
  // success without a complete head, CURLE_RECV_ERROR stands in, so that the message does not
  // describe a success.
  if (!post.head_complete()) {
    std::string cause = post.error_text(rc == CURLE_OK ? CURLE_RECV_ERROR : rc);
    return common::Error(std::move(cause)).context(std::string(kCallContext));
  }
  // A transfer that breaks off or times out within the body stops here, so a partial body is not
  // parsed as an answer.
  if (rc != CURLE_OK) return common::Error(post.error_text(rc)).context("reading the API response");
  return read_answer(post.status(), post.answer());
}

boost::asio::awaitable<common::Result<Diagnosis>> diagnose(std::string api_key, std::string prompt, Endpoint endpoint) {
  // The job owns the key, prompt and endpoint by move, so the blocking work holds no references to
  // the caller's data.
  auto job = [api_key = std::move(api_key), prompt = std::move(prompt), endpoint = std::move(endpoint)] {
    return request_diagnosis(endpoint, api_key, prompt);
  };
  co_return co_await common::run_blocking(std::move(job));
}

}  // namespace ai::analyse
