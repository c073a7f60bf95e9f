/*
 * Turns outbound messages into envelope text and inbound frame text back into a type and its data.
 * Decoding first checks the raw text, then parses it with a callback that watches the top-level
 * keys, and only then looks at the shape of the result. Exceptions from the JSON library become
 * returned errors, with their text trimmed or replaced because it can quote the message. The
 * functions share no state and can be called in any order.
 */
#include "signaling/envelope.h"

#include <algorithm>
#include <array>
#include <exception>

#include "common/log_text.h"

namespace signaling {
namespace {

// A parser message stripped of the token the parser quotes (it is a piece of the frame). The library
// writes "<position>: <context> - <reason>[; last read: '<token>'][; expected <token kind>]"; only the
// token is input, and the token kind is one of the library's fixed names.
std::string parse_error_text(const std::string& what) {
  std::string text = what;
  if (auto close = text.find("] "); text.rfind("[json.exception", 0) == 0 && close != std::string::npos)
    text.erase(0, close + 2);
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::string_view kExpected = "; expected ";
  static constexpr std::array<std::string_view, 16> kKinds = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
      "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input", "'[', '{', or a literal",
      "unknown token"};
  auto known_kind = [&](std::string_view kind) {
    return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
  };
  // The token is input and may itself contain "; expected ", so its start is searched from the
  // front and the expected kind, below, from the back. A message ending in "invalid literal; last
  // read: 'x'" comes out ending in "invalid literal".
  auto token = text.find(kLastRead);
  if (token == std::string::npos) {
    auto expected = text.find(kExpected);
    if (expected == std::string::npos) return text;
    std::string_view kind = std::string_view(text).substr(expected + kExpected.size());
    return known_kind(kind) ? text : text.substr(0, expected);
  }
  std::string out = text.substr(0, token);
  auto expected = text.rfind(kExpected);
  // The kind is put back only when it follows a closing quote and is one of the fixed names, so
  // input that imitates this suffix can add no text of its own.
  if (expected != std::string::npos && expected > token + kLastRead.size() && text[expected - 1] == '\'') {
    std::string_view kind = std::string_view(text).substr(expected + kExpected.size());
    if (known_kind(kind)) out += std::string(kExpected) + std::string(kind);
  }
  return out;
}

}  // namespace

common::Result<std::string> encode_envelope(std::string_view type, const Json& data) {
  try {
    std::string out = "{\"type\":";
    // dump() escapes the type and throws on invalid UTF-8. With null data, type "ping" gives
    // {"type":"ping"}.
    out += Json(std::string(type)).dump();
    if (!data.is_null()) {
      out += ",\"data\":";
      out += data.dump();
    }
    out += '}';
    return out;
  } catch (const std::exception& e) {
    // The library's message may quote the offending bytes.
    return common::Error("the message holds a string that is not valid UTF-8");
  }
}

std::string_view encoded_type(std::string_view text) {
  constexpr std::string_view kStart = R"({"type":")";
  if (!text.starts_with(kStart)) return {};
  // The type is taken as written, without unescaping. The result points into `text` and must not
  // outlive it.
  const size_t end = text.find('"', kStart.size());
  if (end == std::string_view::npos) return {};
  return text.substr(kStart.size(), end - kStart.size());
}

common::Result<Envelope> decode_envelope(std::string_view text) {
  VCA_TRY_STATUS(common::json::check_no_zero_byte(text));
  VCA_TRY_STATUS(common::json::check_depth(text));
  std::optional<std::string> duplicate;
  int type_seen = 0;
  int data_seen = 0;
  Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The parsed object keeps one value per key, so a repeat shows only during parsing. In
    // {"type":"a","type":"b"} the second key raises type_seen to 2; a "type" inside "data" arrives
    // at depth 2 or more and is not counted.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "type" && ++type_seen > 1) duplicate = "type";
      if (key == "data" && ++data_seen > 1) duplicate = "data";
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::parse_error& e) {
    return common::Error(parse_error_text(e.what()));
  } catch (const std::exception&) {
    // A number out of range, such as 1e999, ends here rather than as a parse error.
    return common::Error("the frame is not valid JSON");
  }
  if (duplicate) return common::make_error("duplicate field `{}`", *duplicate);
  if (!value.is_object())
    return common::make_error("invalid type: {}, expected an envelope object", common::json::type_name(value));
  auto type = common::json::required<std::string>(value, "type");
  if (!type) return std::move(type).error();
  Envelope envelope{std::move(*type), Json()};
  // An explicit null ends up the same as an absent "data".
  if (auto it = value.find("data"); it != value.end()) envelope.data = std::move(*it);
  return envelope;
}

std::string frame_for_log(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kKeys = {"password", "device_secret", "secret", "credential"};
  return common::frame_for_log(text, kKeys);
}

}  // namespace signaling
