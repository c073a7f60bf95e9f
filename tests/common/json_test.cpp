#include <gtest/gtest.h>

#include "common/json.h"

using common::json::Duplicates;
using common::json::Json;

TEST(JsonParse, RefusesDuplicateMembersAtAnyDepthOnlyWhenAsked) {
  EXPECT_FALSE(common::json::parse(R"({"a":1,"a":2})", Duplicates::Refuse));
  auto nested = common::json::parse(R"({"a":{"b":1,"b":2}})", Duplicates::Refuse);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "duplicate field `b`");
  // The same name in sibling objects is not a duplicate.
  EXPECT_TRUE(common::json::parse(R"({"a":{"b":1},"c":{"b":2}})", Duplicates::Refuse));
  EXPECT_TRUE(common::json::parse(R"({"a":1,"a":2})", Duplicates::Allow));
}

TEST(JsonParse, ErrorsNeverQuoteTheInput) {
  for (const char* text : {R"({"password":"hunter2" x})", "{\"secret\":\"s3cr3t\"", R"({"a":1} {"b":2})"}) {
    auto r = common::json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
    EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.error().message().find('\''), std::string::npos) << r.error().message();
  }
}

// The parser underneath takes a zero byte for the end of its input; a text holding one must never read
// as the value before it.
TEST(JsonParse, AZeroByteAnywhereMakesTheTextUndecodable) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* where;
  };
  const Case cases[] = {
      {"\0{\"a\":1}"s, "line 1, column 1"},
      {"{\"a\":\0 1}"s, "line 1, column 6"},
      {"{\"a\":\"x\0y\"}"s, "line 1, column 8"},
      {"{\"a\":1}\0"s, "line 1, column 8"},
      {"{\"a\":1}\0{\"b\":2}"s, "line 1, column 8"},
      {"{\"a\":1}\n \0"s, "line 2, column 2"},
  };
  for (const auto& c : cases) {
    for (auto duplicates : {Duplicates::Allow, Duplicates::Refuse}) {
      SCOPED_TRACE(c.where);
      auto r = common::json::parse(c.text, duplicates);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.where), std::string::npos) << r.error().message();
    }
  }
  // Written as an escape, a zero character is an ordinary part of a string.
  auto escaped = common::json::parse(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)["a"].get<std::string>(), "x\0y"s);
}

TEST(JsonFields, MissingNullAndWrongTypeAreTold) {
  Json o = Json::parse(R"({"s":"x","n":null,"i":-1,"big":70000,"b":true})");
  EXPECT_EQ(*common::json::required<std::string>(o, "s"), "x");
  EXPECT_FALSE(common::json::required<std::string>(o, "missing"));
  EXPECT_FALSE(common::json::required<std::string>(o, "n"));
  // A defaulted member: missing gives the default, null is a failure.
  EXPECT_EQ(*common::json::defaulted<bool>(o, "missing", true), true);
  EXPECT_FALSE(common::json::defaulted<bool>(o, "n", true));
  EXPECT_FALSE(common::json::nullable<std::string>(o, "n")->has_value());
  EXPECT_FALSE(common::json::nullable<std::string>(o, "missing")->has_value());
  // Integer ranges are checked.
  EXPECT_FALSE(common::json::required<uint32_t>(o, "i"));
  EXPECT_FALSE(common::json::required<uint16_t>(o, "big"));
  EXPECT_EQ(*common::json::required<uint32_t>(o, "big"), 70000u);
  EXPECT_FALSE(common::json::required<std::string>(o, "b"));
}
