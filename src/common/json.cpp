/*
 * Reads JSON text in guarded steps: parse() first scans the raw text for zero bytes and for
 * nesting, and only then lets the library build a value. Refusing duplicates adds a parser
 * callback that tracks member names per open object. Library exceptions end here as errors, with
 * quoted input taken out of their messages.
 */
#include "common/json.h"

#include <algorithm>
#include <set>
#include <vector>

namespace common::json {

// A quote that is never closed drops the rest of the message, so a cut-off message still shows
// nothing of the quoted input.
std::string without_quoted_input(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool in_quote = false;
  for (char c : message) {
    if (c == '\'') {
      in_quote = !in_quote;
      continue;
    }
    if (!in_quote) out += c;
  }
  // Tidy the separators a removed piece leaves behind ("last read: ; expected").
  for (std::string_view gap : {"; last read: ", "last read: "}) {
    // The longer gap goes first so that its own semicolon leaves with it: "x; last read: ;
    // expected" becomes "x; expected".
    for (size_t pos; (pos = out.find(gap)) != std::string::npos;) out.erase(pos, gap.size());
  }
  return out;
}

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    default: return "a value";
  }
}

// Counts brackets outside strings without matching their kinds: `[[1]]` peaks at 2, and the
// opening bracket that makes 513 fails. Syntax errors are left to the parser.
Status check_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return make_error("the JSON text nests deeper than {} levels", kMaxDepth);
        break;
      case ']':
      case '}':
        // An unmatched close is where a parser stops; what follows it is never read.
        if (--depth < 0) return ok();
        break;
      default: break;
    }
  }
  return ok();
}

Status check_no_zero_byte(std::string_view text) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return ok();
  const std::string_view before = text.substr(0, at);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_break = before.rfind('\n');
  const size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return make_error("parse error at line {}, column {}: syntax error - a JSON text holds no zero byte", line,
                    at - line_start + 1);
}

Result<Json> parse(std::string_view text, Duplicates duplicates) {
  VCA_TRY_STATUS(check_no_zero_byte(text));
  VCA_TRY_STATUS(check_depth(text));
  // One set of names per open object, innermost last, so `{"a":{"a":1}}` holds no duplicate.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the first duplicate is kept for the error; parsing goes on to the end.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning false would drop the value from the result.
    return true;
  };
  try {
    Json value = duplicates == Duplicates::Refuse ? Json::parse(text.begin(), text.end(), callback)
                                                  : Json::parse(text.begin(), text.end());
    // Reached only when the whole text parsed, so a syntax error wins over a duplicate.
    if (duplicate) return make_error("duplicate field `{}`", *duplicate);
    return value;
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      what.erase(0, close + 2);
    return Error(without_quoted_input(what));
  } catch (const std::exception& e) {
    // A number too large for a double arrives here, as out_of_range and not as parse_error.
    return Error(without_quoted_input(e.what()));
  }
}

}  // namespace common::json
