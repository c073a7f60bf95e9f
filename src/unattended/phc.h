// Our reader and writer of PHC strings ("$id$v=19$m=...,t=...$salt$hash"). libargon2 has a decoder of
// its own, but it is stricter than the format (fixed parameter order, no "keyid"/"data"), and a stored
// hash written by another tool must still verify.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unattended::phc {

// The PHC format's Base64: the standard alphabet without padding.
std::string b64_encode(const uint8_t* data, size_t size);
// Strict: only the alphabet, no padding, no impossible length, no stray bits in the last character.
std::optional<std::vector<uint8_t>> b64_decode(std::string_view text);

struct PhcString {
  std::string id;
  std::optional<std::string> version;                     // the decimal digits after "v="
  std::vector<std::pair<std::string, std::string>> params;  // in written order
  std::optional<std::vector<uint8_t>> salt;
  std::optional<std::vector<uint8_t>> hash;
};

// Nothing when the text is not a well-formed PHC string: a leading "$"; an identifier of 1 to 32
// characters from a-z, 0-9 and "-"; an optional "v=<decimal>"; an optional comma-separated list of
// name=value parameters; an optional Base64 salt; an optional Base64 hash of 10 to 64 bytes; nothing
// after it.
std::optional<PhcString> parse(std::string_view text);

}  // namespace unattended::phc
