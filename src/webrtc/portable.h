// The adapter's logic that needs no GStreamer: ICE server URIs in webrtcbin's forms, candidate
// attributes, the offer's SDP edits and the reading of the viewer's RTCP feedback.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/types.h"

namespace webrtc {

// ---- ICE servers ----

// webrtcbin takes one "stun://host:port" and any number of "turn(s)://user:pass@host:port[?transport=x]".
struct GstIceServers {
  std::optional<std::string> stun;   // the first usable STUN URL
  std::vector<std::string> turn;     // every usable TURN URL, in order
  std::vector<std::string> skipped;  // URLs that could not be converted (for a debug line)
};

GstIceServers convert_ice_servers(const std::vector<IceServer>& servers);

// RFC 3986 percent-encoding of everything but the unreserved characters, as user and password must be
// inside a URI's userinfo (TURN REST user names hold ':', their passwords '+', '/' and '=').
std::string percent_encode(std::string_view text);

// Hides the user and password of every "turn://" or "turns://" URI in a text (GStreamer's own debug
// lines print TURN URIs whole).
std::string redact_turn_credentials(std::string_view text);

// ---- candidates ----

// Parses "candidate:..." (or the bare attribute value, or "a=candidate:..."); nothing when malformed.
std::optional<CandidateInfo> parse_candidate(std::string_view text);

// ---- the offer ----

// The RTCP feedback the H.264 format announces, in this order: the codec's own five entries followed by
// the three the NACK, report and congestion-control handlers add (duplicates included, on purpose).
const std::vector<std::string>& h264_feedback_entries();

// Rewrites the video section of an SDP that webrtcbin made: the feedback lines of payload `pt` become
// exactly h264_feedback_entries(), placed after its fmtp line, and the stream's msid lines name
// `stream_id` and `track_id`. Other sections are untouched. Line ends stay CRLF.
std::string edit_offer(std::string_view sdp, unsigned pt, std::string_view stream_id, std::string_view track_id);

// ---- RTCP ----

struct RtcpFeedback {
  enum class Kind { PictureLoss, FullIntraRequest, Remb, ReceiverReport, Other };
  Kind kind = Kind::Other;
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  // Remb: the estimate in bits per second (mantissa << exponent).
  float remb_bitrate = 0;
  // ReceiverReport (one per report block, also from sender reports):
  std::uint8_t fraction_lost = 0;    // out of 256
  std::int32_t cumulative_lost = 0;  // 24-bit signed
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  // Other: the packet type and its format/count field.
  std::uint8_t packet_type = 0;
  std::uint8_t format = 0;
};

// Splits a compound RTCP packet. Every length is checked before it is read; a packet that does not fit
// ends the walk, keeping what was read before it.
std::vector<RtcpFeedback> parse_rtcp(std::span<const std::uint8_t> data);

// The viewer's feedback that the reader has not taken yet, in a bounded place: RTCP is lossy by design,
// and a reader that falls behind a flood must find the newest state, not a backlog. Loss reports
// (picture loss, full-intra requests) are counted up to kMaxPendingLossReports of each, since each asks
// for a keyframe and more waiting ones add nothing; of every other kind only the newest is kept.
class PendingFeedback {
 public:
  static constexpr std::uint32_t kMaxPendingLossReports = 8;

  void add(const std::vector<RtcpFeedback>& batch);
  bool empty() const;
  // Everything kept, and empties the place: the loss reports first, then the newest receiver report,
  // bandwidth estimate and other packet, in that order.
  std::vector<RtcpFeedback> take();

 private:
  struct Losses {
    RtcpFeedback newest;
    std::uint32_t count = 0;
  };
  Losses picture_losses_, intra_requests_;
  std::optional<RtcpFeedback> receiver_report_, remb_, other_;
};

}  // namespace webrtc
