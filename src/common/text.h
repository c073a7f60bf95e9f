// Small text helpers that several modules need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

bool is_valid_utf8(std::string_view text);

// The one way the agent reads its environment (env_linux.cpp / env_win.cpp). Windows reads the wide
// environment and converts it to UTF-8, because the narrow one is in the ANSI code page and turns
// every character outside it into "?"; Linux reads the bytes as they are.

// The environment variable's value; nothing when it is unset. What is not Unicode (bytes that are
// not UTF-8, unpaired surrogates) comes back with U+FFFD on Windows and as it is on Linux.
std::optional<std::string> env(const char* name);

// The value only when it is set and valid Unicode, as UTF-8 (how the agent reads "valid Unicode"
// variables).
std::optional<std::string> env_unicode(const char* name);

// Cuts `text` to at most `max_bytes` without splitting a UTF-8 sequence.
std::string_view truncate_utf8(std::string_view text, size_t max_bytes);

// The scalar value starting at byte `i` of `s` and its length in bytes, for text known to be UTF-8.
// A byte that cannot start a sequence (or a sequence cut off by the end) reads as U+FFFD of length 1,
// so a malformed sequence never counts as white space or a letter.
std::pair<char32_t, size_t> decode_utf8_at(std::string_view s, size_t i);

// Unicode white space (the White_Space property: ASCII blanks and line breaks, NEL, no-break space,
// the General Punctuation spaces, ideographic space, ...).
bool is_unicode_whitespace(char32_t c);

// `text` (valid UTF-8) without its leading and/or trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace_end(std::string_view text);

// `text` (valid UTF-8) split at Unicode white space, the non-empty pieces joined with single blanks.
std::string collapse_unicode_whitespace(std::string_view text);

// The words of `text` (valid UTF-8): the non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// `text` with only the ASCII letters A to Z lower-cased (every other byte as it is).
std::string ascii_lower(std::string_view text);

}  // namespace common
