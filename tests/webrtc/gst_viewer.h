// A viewer for tests: a plain webrtcbin in this process that answers an offer, receives the data
// channels and the H.264 video, and can ask for a keyframe. Its calls block the test thread; its
// callbacks run on GStreamer threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GObject GObject;

namespace test_support {

class GstViewer {
 public:
  struct Received {
    bool is_string;
    std::string data;
  };

  // Called for every local candidate (mline, "candidate:..."), on a GStreamer thread.
  explicit GstViewer(std::function<void(unsigned, std::string)> on_candidate);
  ~GstViewer();

  // Sets the offer, answers it and returns the answer's SDP text (empty on failure).
  std::string answer(const std::string& offer_sdp);
  void add_candidate(unsigned mline, const std::string& candidate);

  // Waits until `count` channels have arrived; their labels in arrival order.
  std::vector<std::string> wait_channels(size_t count, int timeout_s = 30);
  // The SCTP stream id of each channel that arrived (the sender numbers its channels in creation order).
  std::map<std::string, int> channel_ids() const;
  // Waits until `count` messages arrived on `label`.
  std::vector<Received> wait_messages(const std::string& label, size_t count, int timeout_s = 30);
  // Takes the oldest message of `label` out, waiting up to `timeout` for one (for long runs of frames,
  // where copying every message so far on each wait would not do).
  std::optional<Received> pop_message(const std::string& label, std::chrono::milliseconds timeout);
  bool send_text(const std::string& label, const std::string& text);
  bool send_binary(const std::string& label, const std::vector<std::uint8_t>& data);
  // The channel's bytes accepted for sending and not yet handed to the network (0 for no such channel).
  std::uint64_t buffered_amount(const std::string& label) const;
  // Waits until the channel's buffered amount is at most `most`, as a sender pacing by its own queue
  // does. False once `timeout` passed first or the channel closed: a queue whose far side is gone never
  // drains, and a test that paces by it must give up rather than wait for ever.
  bool wait_buffered_at_most(const std::string& label, std::uint64_t most, std::chrono::milliseconds timeout) const;

  // Waits for `count` H.264 access units at the depayloader's output.
  std::vector<std::vector<std::uint8_t>> wait_video(size_t count, int timeout_s = 30);
  // Asks the sender for a keyframe (the RTP session sends a picture-loss indication).
  void request_keyframe();
  // Goes quiet without a word, as a viewer whose network dropped: its ICE agent lets go of every
  // stream, so nothing is sent or answered any more, while the pipeline stays as it is.
  void go_silent();
  // Closes the channel from this side, as a viewer that is done with it.
  void close_channel(const std::string& label);
  // True once the channel has closed at both ends (false for no such channel).
  bool is_closed(const std::string& label) const;
  // Stops reading, as a viewer whose application takes nothing more off its channels: every
  // acknowledgement it sends from now on advertises a receive window of 0, so the far side may send
  // no more data, while this side's own messages still go out and are acknowledged. read_again()
  // opens the window from the next acknowledgement on. False before the answer (no association yet).
  bool stop_reading();
  void read_again();
  // Closes this side's DTLS connection (a close_notify goes to the far side), as a browser that closes
  // its peer connection does after ending the association.
  void close_dtls();
  // Ends the SCTP association as a viewer that aborts it (an SCTP ABORT goes to the far side) while
  // ICE and DTLS stay up; from then on everything this side's SCTP stack sends goes as an ABORT too.
  // False before the channels arrived.
  bool abort_association();
  // True once every received RTP packet so far was seen without a header extension.
  bool rtp_without_extensions() const;
  // Each video frame (each new RTP timestamp): its RTP timestamp, the arrival of its first packet and of its marker packet (the
  // last of the frame, where a browser ends it), in order of first arrival.
  struct FrameArrival {
    std::uint32_t rtp_time = 0;
    std::chrono::steady_clock::time_point first;
    std::optional<std::chrono::steady_clock::time_point> marker;
  };
  std::vector<FrameArrival> frames() const;
  // Reports bandwidth estimates to the sender as a browser does (RTCP REMB), from now on with every RTCP
  // packet of this side: one REMB per entry of `bps`, in order, in each packet, and this side's RTCP
  // sent about every `interval` (its session's own minimum; how often it really goes is the session's
  // timer's). An empty `bps` stops the reports. False while there is no RTP session (before the answer).
  bool send_remb(std::vector<std::uint32_t> bps, std::chrono::microseconds interval);
  // The RTCP packets that carried REMB reports so far.
  std::uint64_t remb_packets() const;

 private:
  friend struct ViewerCallbacks;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* sink_ = nullptr;
  std::function<void(unsigned, std::string)> on_candidate_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> channel_order_;
  std::map<std::string, GstWebRTCDataChannel*> channels_;
  std::map<std::string, std::vector<Received>> messages_;
  std::vector<std::vector<std::uint8_t>> video_;
  int rtp_with_extension_ = 0;
  int rtp_packets_ = 0;
  std::optional<std::uint32_t> last_rtp_time_;
  std::vector<FrameArrival> frames_;
  std::atomic<bool> window_closed_{false};
  GObject* rtp_session_ = nullptr;  // the RTP session of the bundled media, once REMB reports were asked
  std::vector<std::uint32_t> remb_bps_;
  std::uint64_t remb_packets_ = 0;
  bool window_probe_ = false;
  std::atomic<bool> aborting_{false};
};

// `count` H.264 access units (Annex-B, byte-stream) of a test picture at 320x240, made by GStreamer's
// OpenH264 encoder. Empty when the encoder is not installed.
std::vector<std::vector<std::uint8_t>> make_h264_access_units(int count);

}  // namespace test_support
