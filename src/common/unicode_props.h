// Unicode character properties beside white space (text.h): the same tables on every build,
// generated from Debian's unicode-data, never the C library's locale.
#pragma once

namespace common {

// The Alphabetic property.
bool is_unicode_alphabetic(char32_t c);
// The Numeric categories: decimal digits (Nd), letter numbers (Nl) and other numbers (No).
bool is_unicode_numeric(char32_t c);

}  // namespace common
