// Small readers and fixes of an H.264 Annex-B byte stream: NAL unit boundaries, the SPS profile
// bytes, and the level a picture size needs. Used by the software encoder and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace encoder {

struct NalUnit {
  size_t offset = 0;  // first byte after the start code (the NAL header)
  size_t size = 0;    // bytes up to the next start code or the end
  uint8_t type = 0;   // nal_unit_type, the header's low five bits
};

// Every NAL unit of an Annex-B stream (start codes 00 00 01 and 00 00 00 01).
std::vector<NalUnit> split_annexb(const uint8_t* data, size_t size);

struct SpsHeader {
  uint8_t profile_idc = 0;
  uint8_t constraint_flags = 0;  // constraint_set0..5 and the two reserved bits
  uint8_t level_idc = 0;
};

// The first three bytes of the first sequence parameter set, if there is one.
std::optional<SpsHeader> read_sps_header(const uint8_t* data, size_t size);

// Sets constraint_set2 in every Baseline SPS (profile_idc 66) that already carries constraint_set1,
// so the stream reads as Constrained Baseline 42e0, the profile the session signals. A Baseline
// stream with constraint_set1 uses only tools that also satisfy Main and Extended, so the flag is
// true of it. Returns the number of SPS units changed.
int mark_constrained_baseline(std::vector<uint8_t>& stream);

// The smallest level_idc (10 for 1.0 ... 52 for 5.2) whose frame-size and macroblock-rate limits
// hold the picture at the given frame rate; 52 when none does.
uint8_t level_for(uint32_t width, uint32_t height, uint32_t fps);

// The largest video bitrate (bits per second) a Baseline stream of this level may carry; the level
// 5.2 limit for an unknown level.
uint32_t level_max_bitrate(uint8_t level_idc);

}  // namespace encoder
