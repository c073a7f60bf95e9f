#include <gtest/gtest.h>

#include <vector>

#include "main/selftest_format.h"

namespace {

using namespace std::chrono_literals;

TEST(AnnexBCheck, StartCodeAndFirstNalTypeDecide) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {"4-byte start code, SPS", {0, 0, 0, 1, 0x67, 0x42}, true},
      {"4-byte start code, IDR", {0, 0, 0, 1, 0x65}, true},
      {"3-byte start code, coded slice", {0, 0, 1, 0x41}, true},
      {"3-byte start code, SEI", {0, 0, 1, 0x06, 0xff}, true},
      {"PPS", {0, 0, 0, 1, 0x68}, true},
      {"access unit delimiter", {0, 0, 0, 1, 0x09, 0xf0}, true},
      {"the NAL header's upper bits are ignored", {0, 0, 1, 0xE5}, true},
      {"4-byte start code with no header byte", {0, 0, 0, 1}, false},
      {"too short", {0, 0, 1}, false},
      {"empty", {}, false},
      {"no start code", {0x67, 0x42, 0, 0x1f}, false},
      {"AVCC length prefix instead of a start code", {0, 0, 0, 5, 0x65}, false},
      {"NAL type 0", {0, 0, 0, 1, 0x00}, false},
      {"NAL type 2 (data partition)", {0, 0, 1, 0x02}, false},
      {"NAL type 10 (end of sequence)", {0, 0, 0, 1, 0x0a}, false},
      {"NAL type 20", {0, 0, 1, 0x14}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::is_annex_b_sample(c.bytes), c.valid) << c.name;
}

TEST(DurationFormat, LargestUnitAtLeastOneWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds value;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {850us, "850µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {16ms, "16ms"},
      {100512us, "100.512ms"},
      {16666667ns, "16.666667ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {5s + 1ns, "5.000000001s"},
      {125s, "125s"},
      {-3ms, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::format_duration(c.value), c.text) << c.value.count();
}

}  // namespace
