/*
 * Checks new passwords against the rules, turns them into Argon2id strings and compares offered
 * passwords with a stored string. Hashing validates first, draws a fresh salt and writes the fixed
 * costs into its result. Verification goes the other way: phc::parse splits the string,
 * settings_of turns its text into checked numbers, and Argon2 runs again with them, so strings
 * with other costs still verify. It does not apply the rules for new passwords. No state is shared
 * between calls.
 */
#include "unattended/password.h"

#include <argon2.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "config/os_random.h"
#include "unattended/phc.h"

namespace unattended {
namespace {

constexpr std::string_view kTarget = "velkarion_connect_agent::unattended";

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (C3 A9) counts once.
// The result is right only for valid UTF-8, which validate_password checks beforehand.
size_t count_scalars(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Lower-cases `text` as far as a comparison with the (ASCII) common list can tell: ASCII letters, and
// KELVIN SIGN, the one non-ASCII character whose full lower case is ASCII ("k"). Any other non-ASCII
// character lower-cases to non-ASCII, so the text can match no entry either way.
std::string lower_for_common_check(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Near the end of the text substr returns fewer than three bytes, which simply do not match.
    if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      // With the loop's own increment this skips all three bytes of the character.
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading bytes matched. Only a length difference returns early.
bool constant_time_equal(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

// Takes plain decimal without sign or leading zero: "0" and "4294967295" pass, "01" and
// "4294967296" do not. Ten digits at most keep the 64-bit sum from overflowing before the range
// check.
std::optional<uint32_t> parse_decimal_u32(std::string_view s) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The inputs of one Argon2 run besides password and salt. A cost the stored string leaves out
// keeps the default given here; `type` has none and is set from the identifier.
struct Settings {
  argon2_type type;
  uint32_t version = ARGON2_VERSION_13;
  uint32_t m = kMemoryKiB, t = kPasses, p = kLanes;
  std::vector<uint8_t> data;  // associated data
};

// Every setting from the string itself; nothing when the string names settings Argon2 cannot use.
std::optional<Settings> settings_of(const phc::PhcString& s) {
  Settings out{};
  if (s.id == "argon2d") out.type = Argon2_d;
  else if (s.id == "argon2i") out.type = Argon2_i;
  else if (s.id == "argon2id") out.type = Argon2_id;
  else return std::nullopt;

  if (s.version) {
    auto v = parse_decimal_u32(*s.version);
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
    out.version = *v;
  }
  bool seen_m = false, seen_t = false, seen_p = false, seen_keyid = false, seen_data = false;
  for (const auto& [name, value] : s.params) {
    // Reads one cost into its field, and fails on a repeated name or a value that is not a 32-bit
    // decimal. The `seen` flags are needed because the parser keeps duplicates.
    auto cost = [&](bool& seen, uint32_t& into) {
      if (seen) return false;
      seen = true;
      auto v = parse_decimal_u32(value);
      if (!v) return false;
      into = *v;
      return true;
    };
    if (name == "m") {
      if (!cost(seen_m, out.m)) return std::nullopt;
    } else if (name == "t") {
      if (!cost(seen_t, out.t)) return std::nullopt;
    } else if (name == "p") {
      if (!cost(seen_p, out.p)) return std::nullopt;
    } else if (name == "keyid") {
      // Names the secret key a hash was made with; this program uses none, so it is only read.
      auto id = phc::b64_decode(value);
      if (seen_keyid || !id || id->size() > 8) return std::nullopt;
      seen_keyid = true;
    } else if (name == "data") {
      auto data = phc::b64_decode(value);
      if (seen_data || !data || data->size() > 32) return std::nullopt;
      seen_data = true;
      // Associated data goes into the Argon2 computation, so the same password gives another hash
      // without it.
      out.data = std::move(*data);
    } else {
      // An unknown parameter is refused rather than ignored, as the result might depend on it.
      return std::nullopt;
    }
  }
  if (out.t == 0 || out.p == 0 || out.p >= (1u << 24)) return std::nullopt;
  // Argon2 needs at least 8 KiB per lane: p=1 needs m=8 or more, p=4 needs m=32.
  if (out.m < 8 || uint64_t{out.m} < uint64_t{8} * out.p) return std::nullopt;
  return out;
}

}  // namespace

common::Status validate_password(std::string_view password) {
  // Must come first, since the character count relies on valid UTF-8.
  if (!common::is_valid_utf8(password)) return common::Error("the password is not valid UTF-8");
  if (count_scalars(password) < kMinPasswordLength)
    return common::make_error("the password must be at least {} characters", kMinPasswordLength);
  std::string lower = lower_for_common_check(password);
  for (auto entry : kCommonPasswords)
    if (lower == entry)
      return common::Error("that password is one of the first an attacker would try; choose another");
  // Trimming shortens the text exactly when there is white space at an end. " password" passes the
  // list check, which compares whole strings, and is refused here.
  if (common::trim_unicode_whitespace(password).size() != password.size())
    return common::Error("the password must not begin or end with whitespace");
  return common::ok();
}

common::Result<std::string> hash_password(std::string_view password) {
  if (auto valid = validate_password(password); !valid) return std::move(valid).error();
  uint8_t salt[kSaltBytes];
  if (auto filled = config::fill_os_random(salt, sizeof salt); !filled)
    return std::move(filled).error().context("taking a salt from the system random source");
  uint8_t hash[kHashBytes];
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt, sizeof salt,
                             hash, sizeof hash);
  if (rc != ARGON2_OK) return common::make_error("hashing failed: {}", argon2_error_message(rc));
  // v=19 is decimal for 0x13, the version argon2id_hash_raw computes. The 16-byte salt takes 22
  // Base64 characters and the 32-byte hash 43.
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kMemoryKiB, kPasses, kLanes,
                     phc::b64_encode(salt, sizeof salt), phc::b64_encode(hash, sizeof hash));
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
  auto parsed = phc::parse(stored_hash);
  if (!parsed) {
    VCA_WARN(kTarget, "the stored unattended password hash is unreadable; refusing access");
    return false;
  }
  // The parser accepts strings without a salt or hash, so both are checked before they are
  // dereferenced.
  if (!parsed->salt || !parsed->hash) return false;
  auto settings = settings_of(*parsed);
  if (!settings) return false;

  // libargon2 wants a writable buffer and clears it, so it gets a copy and the caller's text stays
  // untouched.
  std::vector<uint8_t> pwd(password.begin(), password.end());
  std::vector<uint8_t> salt = *parsed->salt;
  // The output length is itself an input to Argon2, so it must equal the stored hash's length for
  // the two to match.
  std::vector<uint8_t> computed(parsed->hash->size());
  argon2_context ctx{};
  ctx.out = computed.data();
  ctx.outlen = static_cast<uint32_t>(computed.size());
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.ad = settings->data.empty() ? nullptr : settings->data.data();
  ctx.adlen = static_cast<uint32_t>(settings->data.size());
  ctx.t_cost = settings->t;
  ctx.m_cost = settings->m;
  ctx.lanes = settings->p;
  // Threads affect only speed; the number of lanes is what changes the hash.
  ctx.threads = 1;
  ctx.version = settings->version;
  ctx.flags = ARGON2_FLAG_CLEAR_PASSWORD;  // the copy of the password is wiped by the library
  // Anything libargon2 still refuses (a salt under 8 bytes, memory it cannot allocate) is no match.
  bool match = argon2_ctx(&ctx, settings->type) == ARGON2_OK && constant_time_equal(computed, *parsed->hash);
  return match;
}

}  // namespace unattended
