#include "encoder/rate_window.h"

#include <gtest/gtest.h>

namespace {

using encoder::RateWindow;

// A steady stream of `fps` frames of `bytes` each, for `seconds`.
RateWindow steady(double fps, std::size_t bytes, double seconds) {
  RateWindow w;
  const int frames = static_cast<int>(fps * seconds);
  for (int i = 0; i < frames; ++i) w.add(static_cast<int64_t>(i * 1000.0 / fps), bytes);
  return w;
}

TEST(RateWindow, ReadsTheFrameRateAndBitrateOfASteadyStream) {
  struct Case {
    double fps;
    std::size_t bytes;
  } cases[] = {{30, 25'000}, {12.5, 60'000}, {5, 1'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    const RateWindow w = steady(c.fps, c.bytes, 3);
    EXPECT_TRUE(w.settled());
    EXPECT_NEAR(w.frame_rate(), c.fps, c.fps * 0.05);
    EXPECT_NEAR(w.bitrate(), 8.0 * c.bytes * c.fps, 8.0 * c.bytes * c.fps * 0.05);
  }
}

TEST(RateWindow, ForgetsWhatLiesMoreThanASecondBack) {
  RateWindow w;
  for (int i = 0; i < 30; ++i) w.add(i * 33, 100'000);  // a burst of big frames
  for (int i = 30; i < 90; ++i) w.add(i * 33, 1'000);   // then two seconds of small ones
  EXPECT_NEAR(w.bitrate(), 8.0 * 1'000 * 30.3, 8.0 * 1'000 * 30.3 * 0.05);
}

TEST(RateWindow, IsNotSettledOnTheFewFramesOfAStart) {
  RateWindow w;
  EXPECT_EQ(w.frame_rate(), 0);
  EXPECT_EQ(w.bitrate(), 0);
  w.add(0, 500'000);
  w.add(660, 4'000'000);  // the first frames of a start come slowly and are large
  w.add(830, 1'000'000);
  EXPECT_FALSE(w.settled());
  // Two frames at one instant give no rate rather than an infinite one.
  RateWindow same;
  same.add(100, 10);
  same.add(100, 10);
  EXPECT_EQ(same.frame_rate(), 0);
}

}  // namespace
