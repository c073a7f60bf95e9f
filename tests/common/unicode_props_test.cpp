#include <gtest/gtest.h>

#include "common/unicode_props.h"

namespace {

TEST(UnicodeProperties, AlphabeticAndNumericFollowTheCharacterDatabase) {
  struct Case {
    char32_t c;
    bool alphabetic;
    bool numeric;
  };
  const Case cases[] = {
      {U'a', true, false},     {U'Z', true, false},       {U'7', false, true},      {U'_', false, false},
      {U'.', false, false},    {U'\u00e9', true, false},  {U'\u00d7', false, false},  // × is a symbol
      {U'\u00b2', false, true},                             // superscript two: No
      {U'\u216b', true, true},                              // Roman numeral twelve: Nl and Alphabetic
      {U'\u0663', false, true},                             // Arabic-Indic three: Nd
      {U'\u4e00', true, false},  {U'\u9fa5', true, false}, // inside the CJK block's range
      {U'\uac01', true, false},                             // Hangul syllable range
      {U'\u0345', true, false},                             // a combining mark that is Alphabetic
      {U'\u2028', false, false}, {U'\U0001F600', false, false}, {U'\U0010FFFF', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::is_unicode_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(common::is_unicode_numeric(c.c), c.numeric) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace
