#include <vector>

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

// The capture thread's commands are state: what a flood of them leaves waiting, and in which order the
// thread takes it.
TEST(CaptureCommands, OnlyTheNewestOfEachKindWaitsAndStopGoesFirst) {
  using namespace session;
  struct Case {
    const char* name;
    std::vector<CaptureCommand> sent;
    std::vector<CaptureCommand> taken;
  };
  const Case cases[] = {
      {"one of each kind, in the order sent", {SetBitrate{1}, ForceKeyframe{}, SwitchDisplay{2}},
       {SetBitrate{1}, ForceKeyframe{}, SwitchDisplay{2}}},
      {"a newer one of a kind replaces the waiting one and takes its turn from the time it was sent",
       {SetDownscale{true, 1280}, SetBitrate{1}, SetDownscale{true, 854}, SetBitrate{2}, ForceKeyframe{},
        ForceKeyframe{}},
       {SetDownscale{true, 854}, SetBitrate{2}, ForceKeyframe{}}},
      {"Stop goes before everything waiting", {ForceKeyframe{}, SetBitrate{5}, Stop{}},
       {Stop{}, ForceKeyframe{}, SetBitrate{5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_capture_commands();
    for (const auto& command : c.sent) EXPECT_TRUE(tx.send(command));
    EXPECT_EQ(rx.queued(), c.taken.size());
    std::vector<CaptureCommand> taken;
    while (auto command = rx.try_receive()) taken.push_back(*command);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(CaptureCommands, TheEndComesOnceEverySenderIsGoneAndNothingWaits) {
  using namespace session;
  auto [tx, rx] = make_capture_commands();
  auto copy = tx;
  EXPECT_TRUE(tx.send(ForceKeyframe{}));
  tx.reset();
  EXPECT_FALSE(rx.is_finished());
  copy.reset();
  EXPECT_FALSE(rx.is_finished()) << "a command still waits";
  EXPECT_TRUE(rx.try_receive());
  EXPECT_TRUE(rx.is_finished());

  auto [tx2, rx2] = make_capture_commands();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(ForceKeyframe{})) << "the capture thread has gone";
  EXPECT_FALSE(tx2.is_open());
}

}  // namespace
