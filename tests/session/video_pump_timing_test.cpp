/*
 * Moves a hand-set steady clock and checks the duration VideoPumpTiming gives each frame, then
 * what it decides and logs after a write. The timing object reads the time through a lambda that
 * holds the test's `now` by reference, so changing `now` between calls of on_frame() is enough to
 * simulate a gap. The expected duration is that gap held between 1 ms and 500 ms.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "session/video_pump_timing.h"
#include "session_fakes.h"

namespace {

using namespace std::chrono_literals;
using session::VideoPumpTiming;
using session_test::lines_with;

TEST(VideoPumpTiming, SampleDurationsFollowArrivals) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  VideoPumpTiming timing([&] { return now; });

  struct Step {
    std::chrono::nanoseconds gap;
    std::chrono::nanoseconds expected;
  };
  const Step steps[] = {
      {0ns, 33ms},  // the first frame of the session, whatever the clock says
      {200us, 1ms}, {2s, 500ms}, {500ms, 500ms}, {40ms, 40ms}, {1ms, 1ms}, {501ms, 500ms},
      {0ns, 1ms},  // a clock that shows no progress
      {16'666'667ns, 16'666'667ns},
  };
  // One timing object runs through the whole table, so the order counts: 200us after the first
  // frame is raised to 1ms, then 2s is cut to 500ms.
  for (const auto& s : steps) {
    now += s.gap;
    EXPECT_EQ(timing.on_frame(), s.expected) << "gap " << s.gap.count() << " ns";
  }
}

TEST(VideoPumpTiming, ClockGoingBackGivesTheMinimum) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  VideoPumpTiming timing([&] { return now; });
  // Uses up the first-frame case, so the next call measures a gap of -5 ms.
  timing.on_frame();
  now -= 5ms;
  EXPECT_EQ(timing.on_frame(), 1ms);
}

TEST(VideoPumpTiming, AFailedWriteEndsThePump) {
  test_support::LogCapture log;
  VideoPumpTiming timing;
  EXPECT_EQ(timing.after_write(common::ok()), VideoPumpTiming::Next::Continue);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(timing.after_write(common::make_error("track closed")), VideoPumpTiming::Next::Stop);
  timing.finished();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN velkarion_connect_agent::session: failed to write a video sample; ending media "
                          "pump err=track closed"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("DEBUG velkarion_connect_agent::session: video pump finished"), std::string::npos);
}

}  // namespace
