// Tables generated at build time from Debian's unicode-data (see unicode_tables_gen.cpp); only the
// lookups in common/ read them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace common::unicode_tables {

struct CaseEntry {
  char32_t from;
  uint8_t size;
  char32_t to[3];
};

struct Range {
  char32_t first;
  char32_t last;
};

// Sorted by `from`; only code points whose mapping is not themselves.
extern const CaseEntry kLower[];
extern const size_t kLowerSize;
extern const CaseEntry kUpper[];
extern const size_t kUpperSize;

// Sorted, disjoint: the Cased and Case_Ignorable properties (for the final-sigma rule).
extern const Range kCased[];
extern const size_t kCasedSize;
extern const Range kCaseIgnorable[];
extern const size_t kCaseIgnorableSize;

// Sorted, disjoint: the Alphabetic property and the Numeric categories (Nd, Nl, No).
extern const Range kAlphabetic[];
extern const size_t kAlphabeticSize;
extern const Range kNumeric[];
extern const size_t kNumericSize;

inline bool in_ranges(const Range* ranges, size_t size, char32_t c) {
  const Range* end = ranges + size;
  const Range* it = std::upper_bound(ranges, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != ranges && c <= (it - 1)->last;
}

}  // namespace common::unicode_tables
