/*
 * Feeds bandwidth reports (REMB) and keyframe requests to a QualityController and checks what
 * comes out: commands for the capture thread, a JSON message on the control channel, a notice line
 * and the log. The controller smooths the reports into an estimate, and from that derives the
 * bitrate to apply and the resolution tier, unless a manual choice sets the tier. Estimate,
 * applied bitrate and tier persist between calls, so the expected numbers depend on the order of
 * the reports. Tests that need a known start either build a new controller or first bring it to
 * one.
 */
#include <cmath>
#include <limits>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "session/quality.h"
#include "session_fakes.h"

namespace {

using namespace session;
using session_test::drain;
using session_test::FakeChannel;
using session_test::lines_with;

// The controller writes to members of this fixture through its seams. controller_ is declared
// last, so it is destroyed before the notices and the channel it uses.
class Quality : public testing::Test {
 protected:
  Quality() {
    auto [tx, rx] = make_capture_commands();
    rx_ = std::move(rx);
    controller_ = std::make_unique<QualityController>(
        manual_, QualityController::Seams{tx, control_.sender(),
                                          [this](std::string line) { notices_.push_back(std::move(line)); }});
  }

  // Feeds one REMB and returns the commands it caused.
  std::vector<CaptureCommand> remb(float bps) {
    // Goes through on_packet, which takes all feedback of one packet as a list; on_feedback takes
    // a single item.
    controller_->on_packet({RtcpFeedback::remb(bps)});
    return drain(rx_);
  }
  // Writes to the object shared with the controller, which acts on it only at the next usable
  // REMB.
  void set_manual(std::optional<ResolutionTier> tier) { *manual_->lock() = tier; }

  test_support::LogCapture log_;
  std::shared_ptr<ManualQuality> manual_ = std::make_shared<ManualQuality>();
  FakeChannel control_;
  std::vector<std::string> notices_;
  CaptureCommandReceiver rx_;
  std::unique_ptr<QualityController> controller_;
};

TEST_F(Quality, FallingBandwidthSmoothsQuicklyAndDropsToMedium) {
  EXPECT_EQ(remb(3'000'000), (std::vector<CaptureCommand>{SetBitrate{3'000'000}}));
  // The first REMB was taken whole. A falling one moves the estimate halfway: (3,000,000 +
  // 1,000,000) / 2 = 2,000,000, then 1,500,000, then 1,250,000.
  EXPECT_EQ(remb(1'000'000), (std::vector<CaptureCommand>{SetBitrate{2'000'000}}));
  EXPECT_EQ(remb(1'000'000), (std::vector<CaptureCommand>{SetBitrate{1'500'000}}));
  EXPECT_EQ(controller_->tier(), ResolutionTier::Full);  // 1,500,000 is not below the threshold
  EXPECT_TRUE(control_.sent.empty());

  // The bitrate command comes before the downscale it goes with.
  EXPECT_EQ(remb(1'000'000),
            (std::vector<CaptureCommand>{SetBitrate{1'250'000}, SetDownscale{true, 1280}}));
  EXPECT_EQ(controller_->tier(), ResolutionTier::Medium);

  // The figure is the smoothed estimate in kbps, not the 1,000,000 just reported. The viewer's
  // message and the local notice share this text.
  const std::string reason =
      "Low bandwidth detected (~1250 kbps) \u2014 switched to medium quality to keep the connection smooth";
  ASSERT_EQ(control_.sent.size(), 1u);
  EXPECT_EQ(control_.sent[0], "{\"reason\":\"" + reason + "\",\"t\":\"quality\",\"tier\":\"medium quality\"}");
  EXPECT_EQ(notices_, std::vector<std::string>{reason});
  auto info = lines_with(log_, "resolution tier changed");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find(" INFO velkarion_connect_agent::session: resolution tier changed from=Full to=Medium "
                         "smoothed_bps=1250000 forced=false"),
            std::string::npos)
      << info[0];
}

TEST_F(Quality, MediumHasADeadBandAndSmallChangesKeepTheBitrate) {
  // Medium with estimate and applied bitrate 2,100,000 (reached through a manual choice).
  set_manual(ResolutionTier::Medium);
  remb(2'100'000);
  // Clearing the choice does not move the tier by itself; from here the automatic thresholds
  // apply, starting at Medium.
  set_manual(std::nullopt);
  control_.sent.clear();
  notices_.clear();

  // Rising factor 0.15: 2,160,000, under 10 % from the applied bitrate and under 2,200,001.
  EXPECT_TRUE(remb(2'500'000).empty());
  // 2,100,000 + 0.15 * 400,000. The bitrate stays because 60,000 is less than the 210,000 that a
  // change needs.
  EXPECT_DOUBLE_EQ(*controller_->estimate(), 2'160'000);
  EXPECT_EQ(controller_->tier(), ResolutionTier::Medium);
  EXPECT_TRUE(control_.sent.empty());
}

// Reports fed in order to a fresh controller, and the tier it must end on.
struct TierRow {
  std::vector<float> rembs;
  ResolutionTier expected;
};

TEST_F(Quality, AutomaticThresholds) {
  const TierRow rows[] = {
      {{1'500'000}, ResolutionTier::Full},
      {{1'499'999}, ResolutionTier::Medium},
      // From Medium (estimate 1,000,000): 9,000,000 smooths to 2,200,000, 9,000,007 to 2,200,001.
      {{1'000'000, 9'000'000}, ResolutionTier::Medium},
      {{1'000'000, 9'000'007}, ResolutionTier::Full},
  };
  for (const auto& row : rows) {
    // With empty seams there is nobody to tell, yet the tier is still tracked. A new controller
    // per row keeps one estimate from leaking into the next.
    QualityController c(manual_, {});
    for (float b : row.rembs) c.on_feedback(RtcpFeedback::remb(b));
    EXPECT_EQ(c.tier(), row.expected) << "last REMB " << row.rembs.back();
  }
}

TEST_F(Quality, ImprovedBandwidthSwitchesBackToFull) {
  remb(1'000'000);
  control_.sent.clear();
  notices_.clear();
  // 1,000,000 + 0.15 * 8,000,007 is just over 2,200,001, the lowest estimate that leaves Medium.
  // Going back to full size turns downscaling off with width 0.
  EXPECT_EQ(remb(9'000'007), (std::vector<CaptureCommand>{SetBitrate{2'200'001}, SetDownscale{false, 0}}));
  const std::string reason = "Bandwidth improved (~2200 kbps) \u2014 switched back to full quality";
  EXPECT_EQ(control_.sent,
            std::vector<std::string>{"{\"reason\":\"" + reason + "\",\"t\":\"quality\",\"tier\":\"full quality\"}"});
  EXPECT_EQ(notices_, std::vector<std::string>{reason});
}

TEST_F(Quality, BitrateHysteresisIsTenPercentInclusive) {
  struct Row {
    float second;
    std::optional<uint32_t> expected;
  };
  // After 1,000,000: 1,666,667 smooths to 1,100,000 (exactly 10 %), 1,666,660 to 1,099,999.
  const Row rows[] = {{1'666'667, 1'100'000}, {1'666'660, std::nullopt}, {909'090, std::nullopt}, {800'000, 900'000}};
  // The two falling rows are halved: 909,090 gives 954,545, under 5 % away, so nothing is sent;
  // 800,000 gives 900,000, exactly 10 % down, which counts as a change.
  for (const auto& row : rows) {
    auto [tx, rx] = make_capture_commands();
    QualityController c(manual_, {tx, {}, {}});
    c.on_feedback(RtcpFeedback::remb(1'000'000));
    drain(rx);
    c.on_feedback(RtcpFeedback::remb(row.second));
    std::optional<uint32_t> sent;
    for (const auto& cmd : drain(rx))
      if (auto* b = std::get_if<SetBitrate>(&cmd)) sent = b->bits_per_second;
    EXPECT_EQ(sent, row.expected) << "second REMB " << row.second;
    // A change that was held back must leave the applied bitrate alone, as the next comparison is
    // made against it.
    EXPECT_EQ(c.applied_bitrate(), row.expected.value_or(1'000'000));
  }
}

TEST_F(Quality, RembBelowOneBitChangesNothing) {
  // NaN fails every ordered comparison, so a check written the other way round could let it
  // through. An estimate once set to NaN would stay NaN.
  for (float b : {0.0f, 0.5f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_TRUE(remb(b).empty()) << b;
    EXPECT_FALSE(controller_->estimate().has_value());
  }
  set_manual(ResolutionTier::Low);  // even a pending manual choice waits for a usable REMB
  EXPECT_TRUE(remb(0).empty());
  EXPECT_EQ(controller_->tier(), ResolutionTier::Full);
  EXPECT_TRUE(control_.sent.empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(Quality, HugeRembSaturates) {
  // The value exceeds 32 bits and must be capped at the maximum, not wrapped.
  EXPECT_EQ(remb(1e12f), (std::vector<CaptureCommand>{SetBitrate{4'294'967'295u}}));
}

TEST_F(Quality, ManualLowThenAutoStaysLow) {
  set_manual(ResolutionTier::Low);
  // 3,000,000 would mean Full by itself; the manual choice overrides the estimate but not the
  // bitrate.
  EXPECT_EQ(remb(3'000'000), (std::vector<CaptureCommand>{SetBitrate{3'000'000}, SetDownscale{true, 854}}));
  EXPECT_EQ(controller_->tier(), ResolutionTier::Low);
  EXPECT_EQ(control_.sent, std::vector<std::string>{"{\"reason\":\"Quality manually set to low quality\",\"t\":"
                                                    "\"quality\",\"tier\":\"low quality\"}"});
  EXPECT_EQ(notices_, std::vector<std::string>{"Quality manually set to low quality"});
  EXPECT_EQ(lines_with(log_, "from=Full to=Low smoothed_bps=3000000 forced=true").size(), 1u);

  set_manual(std::nullopt);
  // The estimate goes to 4,050,000, about 10.9 million and about 5.5 million. All are above the
  // limit that lifts Medium to Full, yet Low is not left automatically.
  for (float b : {10'000'000.0f, 50'000'000.0f, 100'000.0f}) remb(b);
  EXPECT_EQ(controller_->tier(), ResolutionTier::Low);
  EXPECT_EQ(control_.sent.size(), 1u);
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(Quality, PoisonedManualQualityCountsAsAutomatic) {
  set_manual(ResolutionTier::Low);
  // The stored Low is ignored once the lock is marked poisoned, so 3,000,000 gives Full.
  manual_->mark_poisoned();
  remb(3'000'000);
  EXPECT_EQ(controller_->tier(), ResolutionTier::Full);
  EXPECT_TRUE(control_.sent.empty());
}

TEST_F(Quality, EveryLossReportForcesAKeyframe) {
  // Keyframe requests the capture thread has not taken yet are one request.
  controller_->on_packet({RtcpFeedback::pli(), RtcpFeedback::pli()});
  EXPECT_EQ(drain(rx_), (std::vector<CaptureCommand>{ForceKeyframe{}}));
  // FIR and PLI both ask for a keyframe; the receiver report and the other kind do not. Requests
  // merge in the queue but are logged one by one, which makes four lines over both packets.
  controller_->on_packet({RtcpFeedback::fir(), {RtcpFeedback::Kind::ReceiverReport, 0}, RtcpFeedback::pli(),
                          {RtcpFeedback::Kind::Other, 0}});
  EXPECT_EQ(drain(rx_), (std::vector<CaptureCommand>{ForceKeyframe{}}));
  EXPECT_EQ(lines_with(log_, "DEBUG velkarion_connect_agent::session: viewer lost its reference frame; forcing a "
                             "keyframe")
                .size(),
            4u);
}

TEST_F(Quality, UndeliverableNoticesStillChangeTheTier) {
  // A failed send to the viewer must hold back neither the commands nor the local notice, and is
  // not worth a warning.
  control_.fail = true;
  controller_->on_packet({RtcpFeedback::remb(1'000'000)});
  EXPECT_EQ(drain(rx_), (std::vector<CaptureCommand>{SetBitrate{1'000'000}, SetDownscale{true, 1280}}));
  EXPECT_EQ(controller_->tier(), ResolutionTier::Medium);
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(lines_with(log_, " WARN").empty());

  // With the capture thread gone the commands are lost, but the state still moves.
  rx_ = CaptureCommandReceiver{};
  controller_->on_packet({RtcpFeedback::remb(50'000'000), RtcpFeedback::pli()});
  EXPECT_EQ(controller_->tier(), ResolutionTier::Full);
  // 1,000,000 + 0.15 * 49,000,000: the applied bitrate moves on even though no one receives the
  // command.
  EXPECT_EQ(controller_->applied_bitrate(), 8'350'000u);
}

TEST_F(Quality, ReadFailureEndsWithDebug) {
  // The end of the RTCP stream is expected when a session closes, so it is logged at debug level
  // only.
  controller_->on_read_failed();
  EXPECT_EQ(lines_with(log_, "DEBUG velkarion_connect_agent::session: RTCP reader finished").size(), 1u);
}

}  // namespace
