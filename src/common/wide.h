// UTF-8 <-> UTF-16 conversion for the Windows seams (portable: no Windows headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Invalid input is replaced with U+FFFD, as the Windows APIs' lossy conversions do.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);
std::u16string utf8_to_utf16(std::string_view utf8);
// UTF-16 units whatever the size of wchar_t; every unpaired surrogate becomes U+FFFD (the Windows
// APIs hand out such text).
std::string utf16_to_utf8(std::u16string_view units);

// No unpaired surrogate (with 32-bit units: no surrogate and nothing past U+10FFFF).
bool is_valid_utf16(std::wstring_view wide);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, uint32_t code_point);

// The units of a fixed-size buffer of at most `max_units` up to its first zero unit (all of them when
// there is none).
std::u16string_view utf16_until_nul(const char16_t* units, std::size_t max_units);

// Bytes read as UTF-8, each invalid sequence (a maximal ill-formed part, as Unicode counts them)
// replaced by one U+FFFD: how text from devices and tools is shown.
std::string utf8_lossy(std::string_view bytes);

// Where paths meet text. A narrow std::string path on Windows is read in the ANSI code page, and
// path::string() or u8string() throws there on a name that is not valid UTF-16, which any program
// can create: paths and texts go through these instead.

// UTF-8 text (from the viewer, the environment, a record) as a path: through UTF-16 on Windows,
// the bytes as they are on Linux.
std::filesystem::path path_from_utf8(std::string_view utf8);

// A path as UTF-8 text for messages and records: what is not Unicode (bytes that are not UTF-8 on
// Linux, unpaired surrogates on Windows) becomes U+FFFD. A path that must be found again is kept as
// the path itself, never rebuilt from this text.
std::string path_utf8_lossy(const std::filesystem::path& path);

// The path as UTF-8 only when all of it is Unicode; nothing otherwise. For rules about exact names.
std::optional<std::string> path_utf8(const std::filesystem::path& path);

}  // namespace common
