/*
 * Checks that a status code becomes its number and reason phrase, and that 299 and 599 keep their
 * number.
 */
#include <gtest/gtest.h>

#include "common/http_status.h"

namespace {

TEST(StatusText, CarriesTheReasonPhraseOrSaysItIsUnknown) {
  EXPECT_EQ(common::status_text(401), "401 Unauthorized");
  EXPECT_EQ(common::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(common::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(common::status_text(599), "599 <unknown status code>");
}

}  // namespace
