#include <gtest/gtest.h>

#include "session/capture_command.h"

namespace {

using session::ResolutionTier;
using session::SetDownscale;

struct TierRow {
  ResolutionTier tier;
  const char* log;
  const char* viewer;
  SetDownscale downscale;
};

TEST(ResolutionTiers, NamesAndDownscaleLimits) {
  const TierRow rows[] = {
      {ResolutionTier::Full, "Full", "full quality", {false, 0}},
      {ResolutionTier::Medium, "Medium", "medium quality", {true, 1280}},
      {ResolutionTier::Low, "Low", "low quality", {true, 854}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.log);
    EXPECT_EQ(session::log_name(r.tier), r.log);
    EXPECT_EQ(session::viewer_name(r.tier), r.viewer);
    EXPECT_EQ(session::downscale_for(r.tier), r.downscale);
  }
}

TEST(ResolutionTiers, OrderAndOptionalLogForm) {
  EXPECT_TRUE(session::better_than(ResolutionTier::Full, ResolutionTier::Medium));
  EXPECT_TRUE(session::better_than(ResolutionTier::Medium, ResolutionTier::Low));
  EXPECT_FALSE(session::better_than(ResolutionTier::Low, ResolutionTier::Full));
  EXPECT_FALSE(session::better_than(ResolutionTier::Medium, ResolutionTier::Medium));
  EXPECT_EQ(session::log_name(std::optional<ResolutionTier>()), "None");
  EXPECT_EQ(session::log_name(std::optional<ResolutionTier>(ResolutionTier::Low)), "Some(Low)");
}

}  // namespace
