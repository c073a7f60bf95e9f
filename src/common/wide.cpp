#include "common/wide.h"

#include <cstdint>
#include <type_traits>

#include "common/text.h"

namespace common {

namespace {

// UTF-8 to UTF-16 (surrogate pairs) or, with 32-bit units, to UTF-32.
template <typename Unit>
std::basic_string<Unit> encode_units(std::string_view s, bool sixteen_bit) {
  std::basic_string<Unit> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (sixteen_bit && cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<Unit>(0xD800 + (cp >> 10));
      out += static_cast<Unit>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<Unit>(cp);
    }
  }
  return out;
}

}  // namespace

std::wstring to_wide(std::string_view s) { return encode_units<wchar_t>(s, sizeof(wchar_t) == 2); }

std::u16string utf8_to_utf16(std::string_view s) { return encode_units<char16_t>(s, true); }

namespace {

// UTF-16 (or, with 32-bit units, UTF-32) to UTF-8; unpaired surrogates become U+FFFD.
template <typename Unit>
std::string decode_units(std::basic_string_view<Unit> w, bool sixteen_bit) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t cp = static_cast<uint32_t>(w[i]);
    if (sixteen_bit && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
      uint32_t lo = static_cast<uint32_t>(w[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string to_utf8(std::wstring_view w) { return decode_units(w, sizeof(wchar_t) == 2); }

bool is_valid_utf16(std::wstring_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    const uint32_t cp = static_cast<uint32_t>(w[i]);
    if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
      const uint32_t lo = static_cast<uint32_t>(w[i + 1]);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      ++i;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
  }
  return true;
}

std::string utf16_to_utf8(std::u16string_view w) { return decode_units(w, true); }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string_view utf16_until_nul(const char16_t* units, std::size_t max_units) {
  std::size_t n = 0;
  while (n < max_units && units[n] != 0) ++n;
  return {units, n};
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The allowed range of the second byte depends on the lead byte (no overlong forms, no
    // surrogates, nothing past U+10FFFF); later bytes are plain continuation bytes.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char cc = byte(i + k);
      const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      append_utf8(out, 0xFFFD);  // the valid prefix and its lead byte make one replacement
    }
    i += k;
  }
  return out;
}

namespace {
[[maybe_unused]] std::string native_text(const std::wstring& native) { return to_utf8(native); }
[[maybe_unused]] std::string native_text(const std::string& native) { return utf8_lossy(native); }
[[maybe_unused]] bool native_is_unicode(const std::wstring& native) { return is_valid_utf16(native); }
[[maybe_unused]] bool native_is_unicode(const std::string& native) { return is_valid_utf8(native); }
}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    return std::filesystem::path(to_wide(utf8));
  } else {
    return std::filesystem::path(std::string(utf8));
  }
}

std::string path_utf8_lossy(const std::filesystem::path& path) { return native_text(path.native()); }

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  if (!native_is_unicode(path.native())) return std::nullopt;
  return native_text(path.native());
}

}  // namespace common
