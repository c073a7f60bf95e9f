// Pure helpers of the capture and encoder self-tests: the check that an encoder output sample is an
// H.264 Annex-B unit, and the way the reports write durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace app {

// True when the sample begins with a start code (00 00 00 01 or 00 00 01) followed by a NAL header
// whose unit type is a coded slice (1), an IDR slice (5), SEI (6), SPS (7), PPS (8) or an access unit
// delimiter (9). Only the first NAL unit is examined; a sample shorter than 4 bytes fails.
bool is_annex_b_sample(std::span<const uint8_t> sample);

// The duration in the largest of s, ms, µs and ns in which it is at least 1, with as many decimals as
// needed and no trailing zeros: "100.512ms", "16ms", "850µs", "1.5s", "0ns". Negative reads as zero.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace app
