#include "main/selftest_format.h"

#include <fmt/format.h>

namespace app {

bool is_annex_b_sample(std::span<const uint8_t> s) {
  if (s.size() < 4) return false;
  size_t header;
  if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 1)
    header = 4;
  else if (s[0] == 0 && s[1] == 0 && s[2] == 1)
    header = 3;
  else
    return false;
  if (header >= s.size()) return false;
  switch (s[header] & 0x1F) {
    case 1: case 5: case 6: case 7: case 8: case 9:
      return true;
    default:
      return false;
  }
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const uint64_t ns = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
  uint64_t whole, fraction, scale;
  const char* unit;
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, fraction = ns % 1'000'000'000, scale = 1'000'000'000, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, fraction = ns % 1'000'000, scale = 1'000'000, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, fraction = ns % 1'000, scale = 1'000, unit = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    out += '.';
    for (uint64_t digit = scale / 10; fraction != 0; digit /= 10) {
      out += static_cast<char>('0' + fraction / digit);
      fraction %= digit;
    }
  }
  return out + unit;
}

}  // namespace app
