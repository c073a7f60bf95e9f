// UTF-8 <-> UTF-16 conversion for the Windows seams (portable: no Windows headers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Invalid input is replaced with U+FFFD, as the Windows APIs' lossy conversions do.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, uint32_t code_point);

}  // namespace common
