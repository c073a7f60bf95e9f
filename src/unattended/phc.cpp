/*
 * Splits a PHC string into its fields and converts its binary parts to and from unpadded Base64.
 * parse() walks the "$"-separated fields once with an index that moves on only when an optional
 * field is present, so the fields must come in their fixed order. It checks form only: what the
 * identifier, version and parameters mean is left to the caller, and duplicate parameters are
 * kept. Malformed input gives nullopt.
 */
#include "unattended/phc.h"

namespace unattended::phc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '+' || c == '.' || c == '-';
}

bool is_ident(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!is_ident_char(c)) return false;
  return true;
}

// Keeps empty pieces, so "a,,b" gives three, and returns at least one piece even for empty input.
// The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::string b64_encode(const uint8_t* data, size_t size) {
  std::string out;
  // The exact length, rounded up: 16 bytes give 66 / 3 = 22 characters.
  out.reserve((size * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters, the second padded with four zero bits: FF becomes
  // "/w". Two bytes fill three characters.
  if (size - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<uint8_t>> b64_decode(std::string_view text) {
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Dropping the bits already written keeps `acc` small and leaves only the unused ones for
      // the final test: "/w" leaves 0, while "/x" leaves 1 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // The leftover bits of the last character must be zero, or two texts would decode alike.
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<PhcString> parse(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::nullopt;
  std::vector<std::string_view> fields = split(text.substr(1), '$');
  for (auto f : fields)
    if (f.empty()) return std::nullopt;

  PhcString out;
  size_t i = 0;
  // split() returned at least one field, so index 0 exists.
  if (!is_ident(fields[i])) return std::nullopt;
  out.id = fields[i++];

  if (i < fields.size() && fields[i].substr(0, 2) == "v=") {
    std::string_view digits = fields[i].substr(2);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    out.version = std::string(digits);
    ++i;
  }

  // "=" is not in the Base64 alphabet used here, so its presence tells a parameter list from a
  // salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (auto pair : split(fields[i], ',')) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (!is_ident(name) || value.empty()) return std::nullopt;
      for (char c : value)
        if (!is_value_char(c)) return std::nullopt;
      out.params.emplace_back(name, value);
    }
    ++i;
  }

  if (i < fields.size()) {
    // With one binary field left it is taken as the salt; a hash cannot appear without one.
    out.salt = b64_decode(fields[i++]);
    if (!out.salt) return std::nullopt;
  }
  if (i < fields.size()) {
    out.hash = b64_decode(fields[i++]);
    // The lower limit also means a caller never gets an empty hash to compare with.
    if (!out.hash || out.hash->size() < 10 || out.hash->size() > 64) return std::nullopt;
  }
  // A field still unread means extra or misplaced parts, so the whole string is refused.
  if (i < fields.size()) return std::nullopt;
  return out;
}

}  // namespace unattended::phc
