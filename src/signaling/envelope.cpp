#include "signaling/envelope.h"

#include <algorithm>
#include <array>
#include <exception>

namespace signaling {
namespace {

constexpr size_t kLogTextLimit = 256;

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
  auto token = text.find(kLastRead);
  if (token == std::string::npos) {
    auto expected = text.find(kExpected);
    if (expected == std::string::npos) return text;
    std::string_view kind = std::string_view(text).substr(expected + kExpected.size());
    return known_kind(kind) ? text : text.substr(0, expected);
  }
  std::string out = text.substr(0, token);
  auto expected = text.rfind(kExpected);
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

common::Result<Envelope> decode_envelope(std::string_view text) {
  std::optional<std::string> duplicate;
  int type_seen = 0;
  int data_seen = 0;
  Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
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
    return common::Error("the frame is not valid JSON");
  }
  if (duplicate) return common::make_error("duplicate field `{}`", *duplicate);
  if (!value.is_object())
    return common::make_error("invalid type: {}, expected an envelope object", common::json::type_name(value));
  auto type = common::json::required<std::string>(value, "type");
  if (!type) return std::move(type).error();
  Envelope envelope{std::move(*type), Json()};
  if (auto it = value.find("data"); it != value.end()) envelope.data = std::move(*it);
  return envelope;
}

namespace {

bool is_masked_key(std::string_view key) {
  static constexpr std::array<std::string_view, 4> kKeys = {"password", "device_secret", "secret",
                                                            "credential"};
  for (auto k : kKeys)
    if (key == k) return true;
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans a string token starting at the opening quote; returns the index just past the closing quote
// (or the end of the text when it never closes) and its decoded value, as far as key comparison needs:
// escapes of ASCII characters are decoded, anything else is kept as it stands.
size_t scan_string(std::string_view text, size_t pos, std::string* decoded) {
  size_t i = pos + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') return i + 1;
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[i + 1];
      if (e == 'u' && i + 6 <= text.size()) {
        unsigned v = 0;
        bool hex = true;
        for (size_t k = i + 2; k < i + 6; ++k) {
          char h = text[k];
          v <<= 4;
          if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
          else hex = false;
        }
        if (decoded) {
          if (hex && v < 0x80) *decoded += static_cast<char>(v);
          else *decoded += "\\u";  // not ASCII: cannot spell one of the masked keys
        }
        i += hex ? 6 : 2;
        continue;
      }
      if (decoded) {
        switch (e) {
          case 'n': *decoded += '\n'; break;
          case 't': *decoded += '\t'; break;
          case 'r': *decoded += '\r'; break;
          case 'b': *decoded += '\b'; break;
          case 'f': *decoded += '\f'; break;
          default: *decoded += e; break;
        }
      }
      i += 2;
      continue;
    }
    if (decoded) *decoded += c;
    ++i;
  }
  return text.size();
}

// The end of the JSON value that starts at `pos`: a string, a nested object or array (balanced, strings
// honoured), or a bare token up to the next delimiter. Broken text ends the value at the end of text.
size_t scan_value(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  char c = text[pos];
  if (c == '"') return scan_string(text, pos, nullptr);
  if (c == '{' || c == '[') {
    int depth = 0;
    size_t i = pos;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = scan_string(text, i, nullptr);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  size_t i = pos;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
  return i;
}

}  // namespace

std::string frame_for_log(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLogTextLimit * 2));
  size_t i = 0;
  while (i < text.size() && out.size() <= kLogTextLimit) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    std::string key;
    size_t end = scan_string(text, i, &key);
    out.append(text.substr(i, end - i));
    i = end;
    // A member name is a string followed by a colon.
    size_t j = i;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size() || text[j] != ':' || !is_masked_key(key)) continue;
    ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    out.append(text.substr(i, j - i));
    size_t value_end = scan_value(text, j);
    if (value_end > j) out += "\"***\"";
    i = value_end;
  }
  if (out.size() <= kLogTextLimit) return out;
  // Cut on a UTF-8 character boundary: never leave half a character in a log line.
  size_t cut = kLogTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace signaling
