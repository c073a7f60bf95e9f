#include "common/log_text.h"

#include <algorithm>

#include "common/text.h"
#include "common/wide.h"

namespace common {

namespace {

constexpr size_t kLogTextLimit = 256;

bool is_masked_key(std::string_view key, std::span<const std::string_view> masked) {
  for (auto k : masked)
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

void append_control_escape(std::string& out, char32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && (code >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  out += '}';
}

// No C0 or C1 controls, yet editors and terminals act on them: the line and paragraph separators start
// a new line, and the bidirectional marks, embeddings, overrides and isolates reorder what follows, so
// either could make outside text pass for a line or a field of its own.
bool is_layout_control(char32_t c) {
  return c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void append_for_log_line(std::string& out, std::string_view text) {
  const bool printable_ascii = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F;
  });
  if (printable_ascii) {
    out.append(text);
    return;
  }
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      append_control_escape(out, b);
    } else if (b < 0x80) {
      out += valid[i];
    } else {
      const auto [code, length] = decode_utf8_at(valid, i);
      if ((code >= 0x80 && code <= 0x9F) || is_layout_control(code)) append_control_escape(out, code);
      else out.append(valid, i, length);
      i += length - 1;
    }
  }
}

std::string frame_for_log(std::string_view text, std::span<const std::string_view> masked_keys) {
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
    if (j >= text.size() || text[j] != ':' || !is_masked_key(key, masked_keys)) continue;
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

}  // namespace common
