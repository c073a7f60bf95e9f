// The commands the session sends to its capture thread, and the three resolution tiers that bound the
// encoded picture. Shared by the control channel, the RTCP reader and the capture thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace session {

inline constexpr std::string_view kLogTarget = "velkarion_connect_agent::session";

// Quality levels, best first: the declaration order tells an improvement from a degradation.
enum class ResolutionTier { Full, Medium, Low };

// "Full", "Medium", "Low": how a tier is written in log fields.
std::string_view log_name(ResolutionTier tier);
// "None" or "Some(<log name>)": how an optional tier (none = automatic) is written in log fields.
std::string log_name(std::optional<ResolutionTier> tier);
// "full quality", "medium quality", "low quality": the name the viewer is shown.
std::string_view viewer_name(ResolutionTier tier);
// True when `a` is a better tier than `b`.
inline bool better_than(ResolutionTier a, ResolutionTier b) {
  return static_cast<int>(a) < static_cast<int>(b);
}

struct ForceKeyframe {
  friend bool operator==(const ForceKeyframe&, const ForceKeyframe&) = default;
};
struct SetBitrate {
  uint32_t bits_per_second = 0;
  friend bool operator==(const SetBitrate&, const SetBitrate&) = default;
};
// Limits the longer side of the encoded picture to max_dimension when enabled.
struct SetDownscale {
  bool enabled = false;
  uint32_t max_dimension = 0;
  friend bool operator==(const SetDownscale&, const SetDownscale&) = default;
};
struct SwitchDisplay {
  uint32_t display_index = 0;
  friend bool operator==(const SwitchDisplay&, const SwitchDisplay&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};

using CaptureCommand = std::variant<ForceKeyframe, SetBitrate, SetDownscale, SwitchDisplay, Stop>;

// The downscale limit of a tier: Full none, Medium 1280, Low 854.
SetDownscale downscale_for(ResolutionTier tier);

// A readable form for logs and test output, e.g. "SetDownscale { enabled: true, max_dimension: 1280 }".
std::string to_string(const CaptureCommand& command);

}  // namespace session
