/*
 * Checks the rules for the unattended password, the PHC string that hash_password writes, and
 * which stored strings verify_password accepts. Stored strings come from hash_password itself,
 * from libargon2's encoder through reference_hash, or are put together here from raw_hash output
 * and b64. Refusals fall into two tables that differ in the log: text that is no PHC string gives
 * one warning, while a well-formed string that cannot match gives plain false. LogCapture stands
 * around the verify calls to check that difference.
 */
#include <argon2.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "unattended/password.h"
#include "unattended/phc.h"

namespace {

using test_support::LogCapture;

// These texts are compared for equality with the error chain or the log message, so a change of
// wording there has to be made here too.
constexpr const char* kRule1 = "the password must be at least 8 characters";
constexpr const char* kRule2 = "that password is one of the first an attacker would try; choose another";
constexpr const char* kRule3 = "the password must not begin or end with whitespace";
constexpr const char* kUnreadable = "the stored unattended password hash is unreadable; refusing access";

// --- rules ---------------------------------------------------------------------------------------

struct RuleCase {
  // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
  // underscores and refuses duplicates within a suite.
  const char* name;
  std::string password;
  const char* error;  // nullptr: accepted
};

class RuleTable : public testing::TestWithParam<RuleCase> {};

TEST_P(RuleTable, FirstBrokenRuleIsTheWholeError) {
  const auto& c = GetParam();
  auto result = unattended::validate_password(c.password);
  if (c.error == nullptr) {
    EXPECT_TRUE(result) << result.error().to_string();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{c.error});
  }
}

// Length counts characters, not bytes: seven é are 14 bytes and still too short, while eight lock
// signs in 32 bytes pass. Two rows show the order of checks: " passwo" has seven characters and a
// leading blank, yet reports the length, and "password " reports the blank, not the common word.
// The Kelvin sign U+212A lowercases to a plain k, which an ASCII-only lowering would miss.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleTable,
    testing::Values(RuleCase{"seven_characters", "Zq7#lon", kRule1},
                    RuleCase{"seven_with_everything_else_wrong", " passwo", kRule1},
                    RuleCase{"seven_two_byte_characters", "ééééééé", kRule1},
                    RuleCase{"eight_two_byte_characters", "éééééééé", nullptr},
                    RuleCase{"eight_four_byte_characters", "🔒🔒🔒🔒🔒🔒🔒🔒", nullptr},
                    RuleCase{"common_in_upper_case", "PASSWORD", kRule2},
                    RuleCase{"common_in_mixed_case", "QwErTy123", kRule2},
                    RuleCase{"common_with_kelvin_sign", "MON\u212AEY123", kRule2},
                    RuleCase{"common_with_trailing_blank_breaks_rule_3", "password ", kRule3},
                    RuleCase{"trailing_blank", "Zq7#long-pass ", kRule3},
                    RuleCase{"leading_tab", "\tZq7#long-pass", kRule3},
                    RuleCase{"trailing_ideographic_space", "Zq7#long-pass\u3000", kRule3},
                    RuleCase{"leading_no_break_space", "\u00a0Zq7#long-pass", kRule3},
                    RuleCase{"blank_inside", "long pass phrase", nullptr},
                    RuleCase{"ordinary", "Zq7#long-pass", nullptr}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// --- hashing -------------------------------------------------------------------------------------

TEST(HashPassword, MakesA97CharacterArgon2idStringWithAFreshSalt) {
  auto a = unattended::hash_password("Zq7#long-pass");
  auto b = unattended::hash_password("Zq7#long-pass");
  ASSERT_TRUE(a && b);
  // Unpadded base64 turns 16 salt bytes into 22 characters and 32 hash bytes into 43.
  const std::regex form(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  // 31 characters up to and including the $ before the salt, 22 of salt, one $ and 43 of hash make
  // 97.
  EXPECT_EQ(a->size(), 97u);
  EXPECT_NE(a->substr(31, 22), b->substr(31, 22)) << "two hashes share a salt";

  LogCapture logs;
  EXPECT_TRUE(unattended::verify_password("Zq7#long-pass", *a));
  EXPECT_TRUE(unattended::verify_password("Zq7#long-pass", *b));
  EXPECT_FALSE(unattended::verify_password("Zq7#long-pasS", *a));
  EXPECT_TRUE(logs.events().empty()) << "a wrong password is not a log event";
  // libargon2's own (stricter) decoder reads what we write.
  EXPECT_EQ(argon2id_verify(a->c_str(), "Zq7#long-pass", 13), ARGON2_OK);
}

TEST(HashPassword, RefusesAPasswordThatBreaksARule) {
  auto h = unattended::hash_password("short");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().chain(), std::vector<std::string>{kRule1});
}

// --- verification --------------------------------------------------------------------------------

const std::vector<uint8_t> kSalt = {'s', 'a', 'l', 't', 's', 'a', 'l', 't', 's', 'a', 'l', 't', 's', 'a', 'l', 't'};

std::string b64(const std::vector<uint8_t>& bytes) { return unattended::phc::b64_encode(bytes.data(), bytes.size()); }

// A reference PHC string made by libargon2's own encoder.
std::string reference_hash(argon2_type type, uint32_t version, uint32_t t, uint32_t m, uint32_t p, size_t hash_len,
                           const std::string& password) {
  // argon2_encodedlen counts the closing zero byte as well, so the string is cut back to its text
  // below.
  std::string encoded(argon2_encodedlen(t, m, p, kSalt.size(), hash_len, type), '\0');
  int rc = argon2_hash(t, m, p, password.data(), password.size(), kSalt.data(), kSalt.size(), nullptr, hash_len,
                       encoded.data(), encoded.size(), type, version);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

// The raw Argon2 output, for strings our own tests put together.
std::vector<uint8_t> raw_hash(argon2_type type, uint32_t t, uint32_t m, uint32_t p, const std::string& password,
                              const std::vector<uint8_t>& ad = {}) {
  std::vector<uint8_t> out(32), salt = kSalt, pwd(password.begin(), password.end());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = 32;
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  std::vector<uint8_t> ad_copy = ad;
  ctx.ad = ad_copy.empty() ? nullptr : ad_copy.data();
  ctx.adlen = static_cast<uint32_t>(ad_copy.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  // Lanes are part of the hash, while threads only say how many work at once, so one thread gives
  // the same bytes for every p.
  ctx.lanes = p;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  EXPECT_EQ(argon2_ctx(&ctx, type), ARGON2_OK);
  return out;
}

// No two rows share a full set of settings, so a verifier that put fixed values in place of those
// in the string would fail here. The hash lengths 10 and 64 are the ends of the accepted range, as
// Unreadable refuses 9 and 65.
TEST(VerifyPassword, TakesVariantVersionCostsAndLengthFromTheString) {
  const std::string pw = "Zq7#long-pass";
  const std::vector<std::string> stored = {
      reference_hash(Argon2_i, ARGON2_VERSION_13, 3, 4096, 2, 32, pw),
      reference_hash(Argon2_d, ARGON2_VERSION_10, 1, 8192, 1, 16, pw),
      reference_hash(Argon2_id, ARGON2_VERSION_13, 1, 32768, 4, 64, pw),
      reference_hash(Argon2_id, ARGON2_VERSION_13, 2, 19456, 1, 10, pw),
  };
  LogCapture logs;
  for (const auto& s : stored) {
    EXPECT_TRUE(unattended::verify_password(pw, s)) << s;
    EXPECT_FALSE(unattended::verify_password(pw + "x", s)) << s;
  }
  EXPECT_TRUE(logs.events().empty());
}

TEST(VerifyPassword, ReadsFormsThatLibargon2sDecoderRefuses) {
  const std::string pw = "Zq7#long-pass";
  const std::string salt = b64(kSalt);
  // Made with the settings that hash_password writes, so these bytes also show which values stand
  // in for parts left out: version 19, m=19456, t=2 and p=1.
  const std::string defaults = b64(raw_hash(Argon2_id, 2, 19456, 1, pw));
  const std::string with_ad = b64(raw_hash(Argon2_id, 2, 19456, 1, pw, {1, 2, 3, 4}));
  LogCapture logs;
  // Parameters in another order, absent version, absent parameters (the defaults), a key id.
  EXPECT_TRUE(unattended::verify_password(pw, "$argon2id$v=19$p=1,t=2,m=19456$" + salt + "$" + defaults));
  EXPECT_TRUE(unattended::verify_password(pw, "$argon2id$m=19456,t=2,p=1$" + salt + "$" + defaults));
  EXPECT_TRUE(unattended::verify_password(pw, "$argon2id$v=19$" + salt + "$" + defaults));
  // m and p are missing and take their defaults; the key id must be read but not mixed into the
  // hash, or `defaults` would not match.
  EXPECT_TRUE(unattended::verify_password(pw, "$argon2id$v=19$t=2,keyid=AQID$" + salt + "$" + defaults));
  // "data" is associated data: the hash made with it verifies only with it.
  EXPECT_TRUE(unattended::verify_password(pw, "$argon2id$v=19$m=19456,t=2,p=1,data=AQIDBA$" + salt + "$" + with_ad));
  EXPECT_FALSE(unattended::verify_password(pw, "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + with_ad));
  EXPECT_TRUE(logs.events().empty());
}

struct StoredCase {
  const char* name;
  std::string stored;
};

// Texts that are not PHC strings at all: a WARN, and no match.
class Unreadable : public testing::TestWithParam<StoredCase> {};

TEST_P(Unreadable, WarnsAndNeverMatches) {
  LogCapture logs;
  EXPECT_FALSE(unattended::verify_password("Zq7#long-pass", GetParam().stored));
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, common::logging::Level::Warn);
  EXPECT_EQ(events[0].target, "velkarion_connect_agent::unattended");
  EXPECT_EQ(events[0].message, kUnreadable);
  // The fixed message and the empty field list together mean that nothing of the stored string
  // reaches the log.
  EXPECT_TRUE(events[0].fields.empty());
}

// 22 characters for 16 salt bytes and 43 for 32 hash bytes, both valid, so that a row below breaks
// only the part it is named for.
const std::string kSaltB64 = "c2FsdHNhbHRzYWx0c2FsdA";
const std::string kHash32 = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// The two length rows sit just outside the range: 12 characters give 9 bytes, and 87 characters
// give 65 (87 * 6 = 522 bits, two left over). Those two bits are zero in the last character, so
// the length and not stray bits is what fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unreadable,
    testing::Values(
        StoredCase{"empty", ""},
        StoredCase{"no_leading_dollar", "argon2id$v=19$m=19456,t=2,p=1$" + kSaltB64 + "$" + kHash32},
        StoredCase{"only_a_dollar", "$"},
        StoredCase{"upper_case_identifier", "$Argon2id$v=19$" + kSaltB64 + "$" + kHash32},
        StoredCase{"identifier_of_33_characters", "$" + std::string(33, 'a')},
        StoredCase{"version_not_decimal", "$argon2id$v=1x$" + kSaltB64 + "$" + kHash32},
        StoredCase{"empty_field", "$argon2id$$" + kSaltB64 + "$" + kHash32},
        StoredCase{"parameter_without_value", "$argon2id$v=19$m=19456,t$" + kSaltB64 + "$" + kHash32},
        StoredCase{"salt_not_base64", "$argon2id$v=19$m=19456$sa*lt$" + kHash32},
        StoredCase{"padded_hash", "$argon2id$v=19$m=19456$" + kSaltB64 + "$" + kHash32 + "="},
        StoredCase{"hash_of_9_bytes", "$argon2id$v=19$m=19456$" + kSaltB64 + "$aGFzaGhhc2ho"},
        StoredCase{"hash_of_65_bytes", "$argon2id$v=19$m=19456$" + kSaltB64 + "$" + std::string(86, 'A') + "Q"},
        StoredCase{"something_after_the_hash", "$argon2id$v=19$m=19456$" + kSaltB64 + "$" + kHash32 + "$x"}),
    [](const testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

// Well-formed PHC strings that cannot describe a match: false, silently.
class NeverMatches : public testing::TestWithParam<StoredCase> {};

// The empty log is the difference from Unreadable: these strings have the PHC form, so no warning
// about an unreadable hash is due.
TEST_P(NeverMatches, QuietlyReturnsFalse) {
  LogCapture logs;
  EXPECT_FALSE(unattended::verify_password("Zq7#long-pass", GetParam().stored));
  EXPECT_TRUE(logs.events().empty());
}

// The cost rows lie at the limits of Argon2: 4294967296 is 2^32 and needs a 33rd bit, m=15 with
// two lanes is one short of 8 * 2 = 16, and 16777216 lanes are one more than allowed. That last
// row takes the largest m so that memory cannot be what fails. In wrong_password_hash the costs
// are valid, so the comparison of hashes has to give false.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeverMatches,
    testing::Values(StoredCase{"no_hash", "$argon2id$v=19$m=19456,t=2,p=1$" + kSaltB64},
                    StoredCase{"identifier_only", "$argon2id"},
                    StoredCase{"not_argon2", "$scrypt$ln=15,r=8,p=1$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"version_17", "$argon2id$v=17$m=19456,t=2,p=1$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"unknown_parameter", "$argon2id$v=19$m=19456,x=1$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"cost_not_a_number", "$argon2id$v=19$m=lots$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"cost_past_32_bits", "$argon2id$v=19$t=4294967296$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"memory_below_8", "$argon2id$v=19$m=7,t=1,p=1$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"memory_below_8_per_lane", "$argon2id$v=19$m=15,t=1,p=2$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"zero_passes", "$argon2id$v=19$m=64,t=0,p=1$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"zero_lanes", "$argon2id$v=19$m=64,t=1,p=0$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"2_to_the_24_lanes", "$argon2id$v=19$m=4294967295,t=1,p=16777216$" + kSaltB64 + "$" + kHash32},
                    StoredCase{"salt_too_short_for_argon2", "$argon2id$v=19$m=64,t=1,p=1$c2FsdA$" + kHash32},
                    StoredCase{"wrong_password_hash", "$argon2id$v=19$m=64,t=1,p=1$" + kSaltB64 + "$" + kHash32}),
    [](const testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

TEST(PhcBase64, RoundTripsAndRefusesNonCanonicalText) {
  // Lengths 0 to 19 pass through every remainder modulo 3, which decides whether the last group
  // has four, two or three characters.
  for (size_t n = 0; n < 20; ++n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 200);
    auto text = b64(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(unattended::phc::b64_decode(text), bytes) << text;
  }
  // Two characters hold 12 bits: one byte and four bits that must be zero, while R (17) ends in
  // 0001.
  EXPECT_FALSE(unattended::phc::b64_decode("QR"));     // stray bits in the last character
  EXPECT_FALSE(unattended::phc::b64_decode("QUJDR"));  // a length no byte count gives
}

}  // namespace
