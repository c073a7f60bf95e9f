/*
 * Draws 3,000 session passwords and checks their length, their characters and how rarely they
 * repeat.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/session_password.h"

namespace {

TEST(SessionPassword, SixCharactersFromTheAlphabetEveryOneReachable) {
  std::set<char> seen;
  std::set<std::string> distinct;
  for (int i = 0; i < 3000; ++i) {
    std::string p = config::generate_session_password();
    ASSERT_EQ(p.size(), 6u) << p;
    for (char c : p) {
      ASSERT_NE(config::kSessionPasswordAlphabet.find(c), std::string_view::npos) << p;
      ASSERT_EQ(std::string_view("01ilo").find(c), std::string_view::npos) << p;
      seen.insert(c);
    }
    distinct.insert(p);
  }
  // 18,000 draws: each of the 31 characters is expected about 580 times.
  EXPECT_EQ(seen.size(), 31u);
  // 31^6 is about 887 million, so repeats are rare; a generator stuck on few values fails here.
  EXPECT_GT(distinct.size(), 2900u);
}

}  // namespace
