// The per-launch session password: shown on the machine, never stored, logged or sent to the server.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Digits 2-9 and lower-case letters without i, l and o: nothing that reads like another character.
inline constexpr std::string_view kSessionPasswordAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
inline constexpr size_t kSessionPasswordLength = 6;

// Six characters drawn uniformly from the alphabet with the operating system's random source.
std::string generate_session_password();

}  // namespace config
