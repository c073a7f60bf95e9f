/*
 * Checks the Annex B and level helpers on hand-written bytes and picture sizes, without running an
 * encoder. The tests are independent; the marking test edits its buffer in place and then reads
 * the same buffer back, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "encoder/h264_stream.h"

namespace {

TEST(H264Stream, SplitsOnBothStartCodeLengths) {
  // The low five bits of the first byte give the type: 0x67 is 7, 0x68 is 8, 0x65 is 5. The zero
  // before the last 0, 0, 1 belongs to the start code, so the second unit has 2 bytes.
  const std::vector<uint8_t> s = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
  auto units = encoder::split_annexb(s.data(), s.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].type, 7);
  EXPECT_EQ(units[0].offset, 4u);
  EXPECT_EQ(units[0].size, 4u);
  EXPECT_EQ(units[1].type, 8);
  EXPECT_EQ(units[1].size, 2u);
  EXPECT_EQ(units[2].type, 5);
  EXPECT_EQ(units[2].size, 2u);
}

TEST(H264Stream, MarksBaselineSpsAsConstrainedOnly) {
  std::vector<uint8_t> s = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x28, 0xaa, 0, 0, 0, 1, 0x65, 0x42, 0xc0, 0x28};
  EXPECT_EQ(encoder::mark_constrained_baseline(s), 1);
  // 0xc0 has constraint_set0 and set1; adding set2 (0x20) gives 0xe0.
  EXPECT_EQ(s[6], 0xe0);
  EXPECT_EQ(s[15], 0xc0);  // a slice with the same bytes is left alone
  // A second pass finds nothing left to change.
  EXPECT_EQ(encoder::mark_constrained_baseline(s), 0);

  // Main profile, and Baseline without constraint_set1 (it may use tools Main lacks), stay as written.
  std::vector<uint8_t> main = {0, 0, 1, 0x67, 0x4d, 0x40, 0x28};
  // 0x80 sets constraint_set0 alone.
  std::vector<uint8_t> plain = {0, 0, 1, 0x67, 0x42, 0x80, 0x28};
  EXPECT_EQ(encoder::mark_constrained_baseline(main), 0);
  EXPECT_EQ(encoder::mark_constrained_baseline(plain), 0);
  EXPECT_EQ(plain[5], 0x80);

  auto sps = encoder::read_sps_header(s.data(), s.size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->profile_idc, 66);
  EXPECT_EQ(sps->constraint_flags, 0xe0);
  EXPECT_EQ(sps->level_idc, 40);
  std::vector<uint8_t> truncated = {0, 0, 1, 0x67, 0x42};
  EXPECT_FALSE(encoder::read_sps_header(truncated.data(), truncated.size()));
}

TEST(H264Stream, LevelIsTheSmallestThatHoldsSizeAndRate) {
  struct Case {
    uint32_t w, h, fps;
    uint8_t level;
  };
  // 1920x1080 is 120x68 = 8,160 macroblocks, just within level 4's 8,192. Sizes beyond every level
  // get 52, and a zero rate still leaves the size to decide.
  const Case cases[] = {
      {1920, 1080, 30, 40}, {1280, 720, 30, 31}, {1280, 720, 60, 32}, {854, 480, 30, 31},
      {640, 360, 30, 30},   {176, 144, 15, 10},  {2560, 1440, 30, 50}, {3840, 2160, 30, 51},
      {1280, 1024, 30, 32}, {8192, 8192, 60, 52}, {1920, 1080, 0, 40}, {2, 2, 30, 10},
      // A very wide picture needs a level whose side limit allows it, not just its area.
      {4096, 16, 30, 40},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoder::level_for(c.w, c.h, c.fps), c.level) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(H264Stream, LevelBitrateLimits) {
  EXPECT_EQ(encoder::level_max_bitrate(10), 64'000u);
  EXPECT_EQ(encoder::level_max_bitrate(31), 14'000'000u);
  EXPECT_EQ(encoder::level_max_bitrate(40), 20'000'000u);
  EXPECT_EQ(encoder::level_max_bitrate(52), 240'000'000u);
  // An unlisted level above the table gets the highest limit.
  EXPECT_EQ(encoder::level_max_bitrate(99), 240'000'000u);
}

}  // namespace
