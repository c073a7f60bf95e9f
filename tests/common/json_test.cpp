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
