#include "common/unicode_case.h"

#include <algorithm>

#include "common/text.h"
#include "common/unicode_tables.h"
#include "common/wide.h"

namespace common {
namespace {

using unicode_tables::CaseEntry;
using unicode_tables::Range;

CaseMapping look_up(const CaseEntry* table, size_t size, char32_t c) {
  const CaseEntry* end = table + size;
  const CaseEntry* it = std::lower_bound(table, end, c, [](const CaseEntry& e, char32_t v) { return e.from < v; });
  CaseMapping m;
  if (it == end || it->from != c) {
    m.code_points[0] = c;
    m.size = 1;
    return m;
  }
  m.size = it->size;
  std::copy(it->to, it->to + it->size, m.code_points.begin());
  return m;
}

bool is_cased(char32_t c) { return unicode_tables::in_ranges(unicode_tables::kCased, unicode_tables::kCasedSize, c); }
bool is_case_ignorable(char32_t c) {
  return unicode_tables::in_ranges(unicode_tables::kCaseIgnorable, unicode_tables::kCaseIgnorableSize, c);
}

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, len] = decode_utf8_at(utf8, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

constexpr char32_t kCapitalSigma = 0x03A3;

// Unicode's Final_Sigma condition: a cased letter before (case-ignorable ones skipped), none after.
bool ends_word(const std::u32string& text, size_t at) {
  size_t i = at;
  bool cased_before = false;
  while (i > 0) {
    char32_t c = text[--i];
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (size_t j = at + 1; j < text.size(); ++j) {
    if (is_case_ignorable(text[j])) continue;
    return !is_cased(text[j]);
  }
  return true;
}

void append(std::string& out, const CaseMapping& m) {
  for (size_t k = 0; k < m.size; ++k) append_utf8(out, m.code_points[k]);
}

}  // namespace

CaseMapping unicode_lower(char32_t c) {
  return look_up(unicode_tables::kLower, unicode_tables::kLowerSize, c);
}

CaseMapping unicode_upper(char32_t c) {
  return look_up(unicode_tables::kUpper, unicode_tables::kUpperSize, c);
}

std::string unicode_to_lower(std::string_view utf8) {
  std::u32string text = decode(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kCapitalSigma && ends_word(text, i)) {
      append_utf8(out, 0x03C2);
    } else {
      append(out, unicode_lower(text[i]));
    }
  }
  return out;
}

std::string unicode_to_upper(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, len] = decode_utf8_at(utf8, i);
    append(out, unicode_upper(cp));
    i += len;
  }
  return out;
}

}  // namespace common
