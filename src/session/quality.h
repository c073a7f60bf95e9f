// Bandwidth-driven quality: the decisions the RTCP reader makes from the viewer's feedback on the video
// sender. Keyframes for every loss report, a smoothed bandwidth estimate that moves the encoder's
// bitrate only when it changed by at least 10 %, and the Full <-> Medium resolution tier, which the
// technician can override through ManualQuality.
//
// The reader task that pulls RTCP packets from the WebRTC stack decodes each packet into a list of
// feedback items and hands them to QualityController::on_packet, one packet at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.h"
#include "common/poison_mutex.h"
#include "session/capture_command.h"
#include "session/data_channel_seam.h"

namespace session {

// The technician's tier choice; none means automatic. Shared by the control channel (writer) and the
// RTCP reader (reader); a poisoned mark makes the reader act as if it held none.
using ManualQuality = common::PoisonableMutex<std::optional<ResolutionTier>>;

// One decoded item of an incoming RTCP packet (a compound packet gives several).
struct RtcpFeedback {
  enum class Kind { PictureLoss, FullIntraRequest, Remb, ReceiverReport, Other };
  Kind kind = Kind::Other;
  // For Remb only: the receiver's estimated maximum bitrate in bits per second.
  float remb_bitrate = 0;

  static RtcpFeedback pli() { return {Kind::PictureLoss, 0}; }
  static RtcpFeedback fir() { return {Kind::FullIntraRequest, 0}; }
  static RtcpFeedback remb(float bps) { return {Kind::Remb, bps}; }
};

// Automatic thresholds: Full -> Medium below the first, Medium -> Full from the second up.
inline constexpr uint32_t kMediumBelowBps = 1'500'000;
inline constexpr uint32_t kFullFromBps = 2'200'001;

// The "quality" message: {"reason":..,"t":"quality","tier":..} in compact form.
std::string encode_quality_notice(ResolutionTier tier, const std::string& reason);

class QualityController {
 public:
  struct Seams {
    // The capture thread's command channel; a send to a thread that has gone is lost silently.
    CaptureCommandSender commands;
    // Puts the "quality" notice in its state slot of the "control" channel; failures are ignored.
    SendText send_control;
    // Posts one system line to the chat window, as state too (the newest waits, in place of an older
    // one not yet shown); may be empty (no chat window).
    std::function<void(std::string)> post_chat_notice;
  };

  QualityController(std::shared_ptr<ManualQuality> manual, Seams seams);

  // Handles the items of one RTCP packet in order.
  void on_packet(const std::vector<RtcpFeedback>& items);
  void on_feedback(const RtcpFeedback& item);
  // The read of the next packets failed: logs DEBUG "RTCP reader finished". The caller ends its task.
  void on_read_failed();

  ResolutionTier tier() const { return tier_; }
  std::optional<double> estimate() const { return estimate_; }
  std::optional<uint32_t> applied_bitrate() const { return applied_; }

 private:
  void on_remb(float bitrate);

  std::shared_ptr<ManualQuality> manual_;
  Seams seams_;
  std::optional<double> estimate_;
  std::optional<uint32_t> applied_;
  ResolutionTier tier_ = ResolutionTier::Full;
};

}  // namespace session
