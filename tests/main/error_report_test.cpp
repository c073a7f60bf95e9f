#include <gtest/gtest.h>

#include "main/error_report.h"

TEST(ErrorReport, Layouts) {
  EXPECT_EQ(app::format_error_report(common::Error("plain")), "Error: plain\n");
  EXPECT_EQ(app::format_error_report(common::Error("inner").context("outer")),
            "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(app::format_error_report(common::Error("root").context("middle").context("outer")),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
  // Later lines of a multi-line cause line up with the cause's first character.
  EXPECT_EQ(app::format_error_report(common::Error("line one\nline two").context("mid").context("outer")),
            "Error: outer\n\nCaused by:\n    0: mid\n    1: line one\n       line two\n");
  // A multi-line outermost message (a usage text) keeps its own layout.
  EXPECT_EQ(app::format_error_report(common::Error("first\n\n  second")), "Error: first\n\n  second\n");
}
