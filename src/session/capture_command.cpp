#include "session/capture_command.h"

#include <fmt/format.h>

namespace session {

std::string_view log_name(ResolutionTier tier) {
  switch (tier) {
    case ResolutionTier::Full: return "Full";
    case ResolutionTier::Medium: return "Medium";
    case ResolutionTier::Low: return "Low";
  }
  return "Full";
}

std::string log_name(std::optional<ResolutionTier> tier) {
  if (!tier) return "None";
  return fmt::format("Some({})", log_name(*tier));
}

std::string_view viewer_name(ResolutionTier tier) {
  switch (tier) {
    case ResolutionTier::Full: return "full quality";
    case ResolutionTier::Medium: return "medium quality";
    case ResolutionTier::Low: return "low quality";
  }
  return "full quality";
}

SetDownscale downscale_for(ResolutionTier tier) {
  switch (tier) {
    case ResolutionTier::Full: return {false, 0};
    case ResolutionTier::Medium: return {true, 1280};
    case ResolutionTier::Low: return {true, 854};
  }
  return {false, 0};
}

std::string to_string(const CaptureCommand& command) {
  struct Visitor {
    std::string operator()(const ForceKeyframe&) const { return "ForceKeyframe"; }
    std::string operator()(const SetBitrate& c) const { return fmt::format("SetBitrate({})", c.bits_per_second); }
    std::string operator()(const SetDownscale& c) const {
      return fmt::format("SetDownscale {{ enabled: {}, max_dimension: {} }}", c.enabled, c.max_dimension);
    }
    std::string operator()(const SwitchDisplay& c) const { return fmt::format("SwitchDisplay({})", c.display_index); }
    std::string operator()(const Stop&) const { return "Stop"; }
  };
  return std::visit(Visitor{}, command);
}

}  // namespace session
