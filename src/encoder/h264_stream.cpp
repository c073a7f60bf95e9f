#include "encoder/h264_stream.h"

#include <algorithm>

namespace encoder {

std::vector<NalUnit> split_annexb(const uint8_t* data, size_t size) {
  std::vector<NalUnit> units;
  // Positions just after each start code.
  std::vector<std::pair<size_t, size_t>> starts;  // (start code position, payload position)
  for (size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      size_t code = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      starts.emplace_back(code, i + 3);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k].second;
    size_t end = k + 1 < starts.size() ? starts[k + 1].first : size;
    if (begin >= end) continue;
    units.push_back(NalUnit{begin, end - begin, static_cast<uint8_t>(data[begin] & 0x1f)});
  }
  return units;
}

std::optional<SpsHeader> read_sps_header(const uint8_t* data, size_t size) {
  for (const auto& unit : split_annexb(data, size)) {
    if (unit.type != 7) continue;
    if (unit.size < 4) return std::nullopt;
    const uint8_t* p = data + unit.offset;
    return SpsHeader{p[1], p[2], p[3]};
  }
  return std::nullopt;
}

int mark_constrained_baseline(std::vector<uint8_t>& stream) {
  int changed = 0;
  for (const auto& unit : split_annexb(stream.data(), stream.size())) {
    if (unit.type != 7 || unit.size < 4) continue;
    uint8_t* p = stream.data() + unit.offset;
    // Byte 1 is profile_idc and byte 2 the constraint flags; neither can hold an emulation
    // prevention byte (that needs two zero bytes before it, and profile_idc 66 is not zero).
    if (p[1] == 66 && (p[2] & 0x40) && !(p[2] & 0x20)) {
      p[2] |= 0x20;
      ++changed;
    }
  }
  return changed;
}

namespace {

struct LevelLimit {
  uint8_t level_idc;
  uint64_t max_mbps;  // macroblocks per second
  uint64_t max_fs;    // macroblocks per frame
  uint32_t max_br;    // Baseline video bitrate, bits per second (MaxBR x 1000)
};

// ITU-T H.264 Table A-1.
constexpr LevelLimit kLevels[] = {
    {10, 1485, 99, 64'000},          {11, 3000, 396, 192'000},        {12, 6000, 396, 384'000},
    {13, 11880, 396, 768'000},       {20, 11880, 396, 2'000'000},     {21, 19800, 792, 4'000'000},
    {22, 20250, 1620, 4'000'000},    {30, 40500, 1620, 10'000'000},   {31, 108000, 3600, 14'000'000},
    {32, 216000, 5120, 20'000'000},  {40, 245760, 8192, 20'000'000},  {41, 245760, 8192, 50'000'000},
    {42, 522240, 8704, 50'000'000},  {50, 589824, 22080, 135'000'000}, {51, 983040, 36864, 240'000'000},
    {52, 2073600, 36864, 240'000'000},
};

}  // namespace

uint8_t level_for(uint32_t width, uint32_t height, uint32_t fps) {
  const uint64_t mb_w = (uint64_t{width} + 15) / 16;
  const uint64_t mb_h = (uint64_t{height} + 15) / 16;
  const uint64_t fs = mb_w * mb_h;
  const uint64_t mbps = fs * std::max<uint32_t>(fps, 1);
  for (const auto& level : kLevels) {
    // Neither side may exceed sqrt(8 * MaxFS) macroblocks (A.3.1).
    const bool sides_fit = mb_w * mb_w <= 8 * level.max_fs && mb_h * mb_h <= 8 * level.max_fs;
    if (fs <= level.max_fs && mbps <= level.max_mbps && sides_fit) return level.level_idc;
  }
  return 52;
}

uint32_t level_max_bitrate(uint8_t level_idc) {
  for (const auto& level : kLevels)
    if (level.level_idc == level_idc) return level.max_br;
  return 240'000'000;
}

}  // namespace encoder
