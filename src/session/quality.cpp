/*
 * Turns decoded RTCP feedback into commands for the capture thread. Loss reports become keyframe
 * requests at once, while a bandwidth report runs through on_remb: convert, smooth, perhaps send a
 * bitrate, then pick a tier. The smoothed estimate, the last bitrate sent and the current tier
 * persist between reports, so each decision depends on those before it. A tier change also
 * produces one reason text, used for both the viewer's notice and the chat line.
 */
#include "session/quality.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"

namespace session {

namespace {

// A double holds every uint32_t exactly, so comparing against this limit before a cast is exact;
// casting an out-of-range value would be undefined behaviour.
constexpr double kU32Max = static_cast<double>(std::numeric_limits<uint32_t>::max());

// A REMB bitrate as whole bits per second: the fraction cut, NaN and negatives 0, saturated at the top.
uint32_t remb_to_bps(float bitrate) {
  if (std::isnan(bitrate) || bitrate <= 0) return 0;
  double v = static_cast<double>(bitrate);
  if (v >= kU32Max) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Round half away from zero, limited to the u32 range.
uint32_t round_to_bps(double v) {
  double r = std::round(v);
  // Written as a negated comparison so that NaN also ends up as 0.
  if (!(r > 0)) return 0;
  if (r >= kU32Max) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// The gap between the two thresholds stops flapping: at 1,800,000 bps Full stays Full and Medium
// stays Medium.
ResolutionTier automatic_tier(ResolutionTier current, uint32_t smoothed_bps) {
  switch (current) {
    case ResolutionTier::Full:
      return smoothed_bps < kMediumBelowBps ? ResolutionTier::Medium : ResolutionTier::Full;
    case ResolutionTier::Medium:
      return smoothed_bps >= kFullFromBps ? ResolutionTier::Full : ResolutionTier::Medium;
    case ResolutionTier::Low:
      // Low is only ever reached by a manual choice, and only a manual choice leaves it.
      return ResolutionTier::Low;
  }
  return current;
}

}  // namespace

std::string encode_quality_notice(ResolutionTier tier, const std::string& reason) {
  // nlohmann::json keeps its members byte-sorted: reason, t, tier.
  nlohmann::json j;
  j["reason"] = reason;
  j["t"] = "quality";
  j["tier"] = std::string(viewer_name(tier));
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

QualityController::QualityController(std::shared_ptr<ManualQuality> manual, Seams seams)
    : manual_(std::move(manual)), seams_(std::move(seams)) {}

void QualityController::on_packet(const std::vector<RtcpFeedback>& items) {
  for (const auto& item : items) on_feedback(item);
}

void QualityController::on_feedback(const RtcpFeedback& item) {
  switch (item.kind) {
    case RtcpFeedback::Kind::PictureLoss:
    case RtcpFeedback::Kind::FullIntraRequest:
      VCA_DEBUG(kLogTarget, "viewer lost its reference frame; forcing a keyframe");
      seams_.commands.send(ForceKeyframe{});
      return;
    case RtcpFeedback::Kind::Remb:
      on_remb(item.remb_bitrate);
      return;
    case RtcpFeedback::Kind::ReceiverReport:
    case RtcpFeedback::Kind::Other:
      return;
  }
}

void QualityController::on_read_failed() { VCA_DEBUG(kLogTarget, "RTCP reader finished"); }

void QualityController::on_remb(float bitrate) {
  const uint32_t x = remb_to_bps(bitrate);
  // Zero covers NaN, negative and sub-1 bps reports; dropping them keeps them from dragging the
  // estimate down.
  if (x == 0) return;

  const double xd = static_cast<double>(x);
  if (!estimate_) {
    estimate_ = xd;
  } else {
    // Follow a rising bandwidth slowly and a falling one quickly.
    const double factor = xd >= *estimate_ ? 0.15 : 0.5;
    // From 2,000,000, a report of 1,000,000 gives 1,500,000 at once; a following 2,000,000 only
    // lifts it to 1,575,000.
    estimate_ = *estimate_ + (xd - *estimate_) * factor;
  }

  const uint32_t target = round_to_bps(*estimate_);
  // Compared with the last bitrate sent, not the previous estimate, so small drifts add up until
  // they reach 10 %. With 1,500,000 applied, 1,575,000 (5 %) is held back and 1,650,000 is sent.
  // The first report always sends.
  if (!applied_ ||
      std::fabs(static_cast<double>(target) - static_cast<double>(*applied_)) /
              std::max(static_cast<double>(*applied_), 1.0) >=
          0.1) {
    applied_ = target;
    seams_.commands.send(SetBitrate{target});
  }
  const uint32_t smoothed_bps = target;

  std::optional<ResolutionTier> manual;
  if (manual_) {
    // The lock covers only this copy and is released before anything is sent.
    auto guard = manual_->lock();
    if (!guard.poisoned()) manual = *guard;
  }

  // The tier is judged on every usable report, even when no bitrate was sent. A manual choice
  // therefore takes effect at the next such report, not when it is made.
  const ResolutionTier next = manual ? *manual : automatic_tier(tier_, smoothed_bps);
  if (next == tier_) return;

  VCA_INFO(kLogTarget, "resolution tier changed", {"from", log_name(tier_)}, {"to", log_name(next)},
           {"smoothed_bps", smoothed_bps}, {"forced", manual.has_value()});

  const std::string_view name = viewer_name(next);
  const uint32_t kbps = smoothed_bps / 1000;
  std::string reason;
  if (manual) {
    reason = fmt::format("Quality manually set to {}", name);
  } else if (better_than(next, tier_)) {
    reason = fmt::format("Bandwidth improved (~{} kbps) \u2014 switched back to {}", kbps, name);
  } else {
    reason = fmt::format("Low bandwidth detected (~{} kbps) \u2014 switched to {} to keep the connection smooth",
                         kbps, name);
  }

  // Neither the viewer's notice nor the chat line is essential: their failures change nothing.
  if (seams_.send_control) (void)seams_.send_control(encode_quality_notice(next, reason));
  if (seams_.post_chat_notice) seams_.post_chat_notice(reason);

  // Updated only now because the log line and the better_than check above still need the old tier.
  tier_ = next;
  seams_.commands.send(downscale_for(next));
}

}  // namespace session
