/*
 * Checks which mode select_mode picks from a whole argument list, and the exact text built for a
 * failed id request.
 */
#include <gtest/gtest.h>

#include "main/modes.h"

using app::Mode;

TEST(ModeSelection, FixedOrderDecidesAndFlagsMatchExactly) {
  // The first two rows swap the same flags and expect the same mode, so rank decides, not
  // position. Near misses, such as other letter case, a single dash or an added "=yes", fall back
  // to Mode::Agent.
  struct Case {
    std::vector<std::string> args;
    Mode expected;
  } cases[] = {
      {{"agent", "--devices", "--capture-test"}, Mode::CaptureTest},
      {{"agent", "--capture-test", "--devices"}, Mode::CaptureTest},
      {{"agent", "--ai-diagnose", "--turn-test"}, Mode::TurnTest},
      {{"agent", "--DEVICES"}, Mode::Agent},
      {{"agent", "-devices"}, Mode::Agent},
      {{"agent", "--devices=yes"}, Mode::Agent},
      {{"agent", "--yes"}, Mode::Agent},
      {{"agent", "--session-worker"}, Mode::Agent},
      {{"--show-id"}, Mode::ShowId},  // the program path is scanned too
      {{"agent", "unrelated", "--clear-password"}, Mode::ClearPassword},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(app::select_mode(c.args), c.expected) << joined;
  }
}

TEST(ModeSelection, ShowIdFailureBoxText) {
  auto text = app::show_id_failure_text(common::Error("could not reach the running worker"));
  EXPECT_EQ(text,
            "could not reach the running worker\n\nMake sure Velkarion AI Dunmarle is installed and running, "
            "then try again.");
}
