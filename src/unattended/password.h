// The optional permanent "unattended" password: its rules, its Argon2id hash (the only form in which
// it is stored) and the check of an offered password against that hash.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"

namespace unattended {

inline constexpr size_t kMinPasswordLength = 8;  // in characters, not bytes

// The costs of every hash this program makes. Verification reads the costs from the stored string.
inline constexpr uint32_t kMemoryKiB = 19456;
inline constexpr uint32_t kPasses = 2;
inline constexpr uint32_t kLanes = 1;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kHashBytes = 32;

// Passwords an attacker tries first, in lower case; a password is compared after lower-casing.
inline constexpr std::array<std::string_view, 14> kCommonPasswords{
    "password", "12345678",  "123456789", "1234567890", "qwertyuiop", "password1", "iloveyou",
    "11111111", "sunshine",  "princess",  "football",   "baseball",   "monkey123", "qwerty123"};

// Success, or an error whose only text is the first broken rule's message: length, then the common
// list, then white space at either end.
common::Status validate_password(std::string_view password);

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt; validates first.
common::Result<std::string> hash_password(std::string_view password);

// True only when `password` matches `stored_hash`. Never fails: an unreadable hash logs a WARN and
// reads as no match. Blocking and expensive (the stored costs decide how much).
bool verify_password(std::string_view password, std::string_view stored_hash);

}  // namespace unattended
