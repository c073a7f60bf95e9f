// Strict JSON reading shared by every decoder: parsing that can refuse duplicate member names and
// nesting too deep to handle, error texts that never quote the input (frames can carry secrets), and
// typed member readers that tell a missing member from an explicit null.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace common::json {

using Json = nlohmann::json;

enum class Duplicates { Allow, Refuse };

// The deepest nesting of arrays and objects accepted in any text from outside. Copying a value or
// writing it out recurses once per level, so a text a few kilobytes long but nested deeper would
// exhaust a thread's stack; no message the agent reads nests deeper than a handful of levels.
inline constexpr int kMaxDepth = 512;

// Fails "the JSON text nests deeper than 512 levels" when `text` opens arrays and objects more than
// kMaxDepth deep. It never counts fewer levels than a parser would build before its first error, so a
// reader that calls it before parsing never holds a value deeper than the limit.
Status check_depth(std::string_view text);

// Fails when `text` holds a zero byte anywhere. JSON allows none outside strings and only escaped
// inside them, but the parser takes a zero byte for the end of its input, so `{"a":1}`, a zero byte and
// anything after it would read as `{"a":1}`. The error names the byte's line and column.
Status check_no_zero_byte(std::string_view text);

// Parses exactly one JSON value (white space around it only), refusing nesting deeper than kMaxDepth
// and any zero byte.
// With Duplicates::Refuse a repeated member name in any object is an error "duplicate field `name`".
Result<Json> parse(std::string_view text, Duplicates duplicates = Duplicates::Allow);

// Removes every single-quoted piece from a parser message, so the error never echoes the input.
std::string without_quoted_input(std::string_view message);

// Describes the JSON type of a value for error texts: "null", "a boolean", "a string", ...
std::string type_name(const Json& value);

namespace detail {

template <typename T>
Result<T> convert(const Json& v, std::string_view key) {
  auto wrong = [&](std::string_view expected) {
    return make_error("invalid type: {}, expected {} for field `{}`", type_name(v), expected, key);
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return make_error("invalid value: integer `{}` out of range for field `{}`", u, key);
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return make_error("invalid value: integer `{}` out of range for field `{}`", i, key);
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return make_error("invalid value: integer `{}` out of range for field `{}`", i, key);
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return make_error("invalid value: integer `{}` out of range for field `{}`", i, key);
      }
      return static_cast<T>(i);
    }
    return wrong("an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return wrong("a number");
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else {
    static_assert(sizeof(T) == 0, "unsupported member type");
  }
}

}  // namespace detail

// A member that must be present and not null.
template <typename T>
Result<T> required(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return make_error("missing field `{}`", key);
  return detail::convert<T>(*it, key);
}

// A member with a default: missing gives the default; null is an error, not the default.
template <typename T>
Result<T> defaulted(const Json& object, std::string_view key, T fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  return detail::convert<T>(*it, key);
}

// An optional member: missing or null give nothing.
template <typename T>
Result<std::optional<T>> nullable(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  auto v = detail::convert<T>(*it, key);
  if (!v) return std::move(v).error();
  return std::optional<T>(std::move(*v));
}

}  // namespace common::json
