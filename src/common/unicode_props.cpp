#include "common/unicode_props.h"

#include "common/unicode_tables.h"

namespace common {

bool is_unicode_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return unicode_tables::in_ranges(unicode_tables::kAlphabetic, unicode_tables::kAlphabeticSize, c);
}

bool is_unicode_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return unicode_tables::in_ranges(unicode_tables::kNumeric, unicode_tables::kNumericSize, c);
}

}  // namespace common
