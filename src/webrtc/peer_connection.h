// Our small WebRTC API over GStreamer's webrtcbin and libnice.
//
// Threads: GStreamer runs its own streaming, ICE and webrtcbin threads, and the adapter keeps one more,
// the "vca-gstreamer" thread with its own GLib main context, which builds and tears pipelines down so
// that no Asio worker waits on GStreamer. Every GStreamer signal and promise is turned into a post onto
// the executor given at creation; nothing here ever blocks a GStreamer thread. Callbacks therefore run
// on that executor, never inside GStreamer.
//
// Handles (PeerConnection, DataChannel, VideoTrack, RtcpFeedbackSource) are cheap copies of one shared
// object. Closing the peer connection ends everything: each data channel reports its close once, the
// RTCP source reports its end, later sends fail, and the callbacks are released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "webrtc/portable.h"
#include "webrtc/send_queue.h"
#include "webrtc/types.h"

namespace webrtc {

namespace asio = boost::asio;

struct PeerState;
struct ChannelState;
struct TrackState;

// How a channel's incoming messages wait for what it sends. Either way they are handed over one at a
// time, in arrival order, as they arrive: the pump itself never waits for room.
enum class IncomingPace {
  // Each message as soon as the previous one was handled: nothing the far side sends waits behind
  // what we send ("control": input must not wait behind pointer images; what answers later runs beside).
  AsTheyArrive,
  // A message whose handling queued an answer is done only once the send queue has taken that answer:
  // requests are paced by their own answers, so a far side that asks and never reads stops being
  // answered, and what it goes on sending counts against the channel's bound.
  RequestsWaitForAnswers,
  // Text messages are requests and wait for their answers as above; binary messages are data (a file's
  // bytes), handled as they arrive: what their handling reports goes as state, so the far side's data
  // never waits for the way out.
  TextRequestsWaitForAnswers,
};

class DataChannel {
 public:
  // Open handlers run as a task of their own. The message handler gets one message at a time in arrival
  // order, paced as `IncomingPace` says; messages that arrive before it is set wait for it. The close
  // handler runs after the message in hand (if any) has been handled; messages still queued then are
  // dropped: nothing the far side sent is handled after its channel closed. An open or close that
  // happened before its handler was set is reported when it is set.
  using EventHandler = std::function<asio::awaitable<void>()>;
  using MessageHandler = std::function<asio::awaitable<void>(DataChannelMessage)>;
  // Called once, on the executor, when what the channel holds for its viewer went past kMaxHeldBytes
  // (`held_bytes`, the amount the last item would have made). The channel then drops everything
  // not yet handled, takes nothing more and queues nothing more.
  using OverrunHandler = std::function<void(std::uint64_t held_bytes)>;

  DataChannel() = default;

  const std::string& label() const;
  void on_open(EventHandler handler) const;
  void on_close(EventHandler handler) const;
  void on_message(MessageHandler handler, IncomingPace pace) const;
  void on_overrun(OverrunHandler handler) const;
  // Completes once the channel's close has been reported and handled: the message in hand finished,
  // the queued ones dropped, the close handler returned.
  asio::awaitable<void> closed() const;

  DataChannelState ready_state() const;
  // The stack's own buffered amount (what it has taken and not yet sent).
  std::uint64_t buffered_amount() const;

  // Queues one message in the channel's send queue (send_queue.h); fails when the channel is closed,
  // its bound was met, or the message is above the maximum message size. Messages queued before the
  // channel opened go once it opens.
  common::Status send_text(std::string_view text) const;
  common::Status send_binary(std::span<const std::uint8_t> data) const;
  // A paced sender's frame: queued, and complete once it went to the stack (an error when it never will).
  asio::awaitable<common::Status> send_frame(std::span<const std::uint8_t> data) const;
  // Current state the agent sends by itself: replaces the slot's value that has not gone yet. `sent`
  // runs once this value went.
  common::Status set_state(StateSlot slot, std::string text, std::function<void()> sent = {}) const;
  // The same for the slot's value under `key` (one value per key: a file's progress by its id).
  common::Status set_state(StateSlot slot, std::string key, std::string text) const;
  // Completes once everything queued before the call went to the stack or was dropped.
  asio::awaitable<void> drained() const;
  // Counts `bytes` against the channel's bound for as long as the result lives: what a handler hands
  // on (a request waiting its turn, a line on its way to a window). Empty once the bound was met.
  HeldBytes hold(std::uint64_t bytes) const;
  // Raises the channel's bound by `bytes` (see ChannelBound::widen); before its first message.
  void widen_bound(std::uint64_t bytes) const;

  void close() const;

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class PeerConnection;
  explicit DataChannel(std::shared_ptr<ChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<ChannelState> state_;
};

// The viewer's RTCP on the video sender, one compound packet per batch.
class RtcpFeedbackSource {
 public:
  RtcpFeedbackSource() = default;
  // The next batch; an error once the sender has stopped (the peer connection closed).
  asio::awaitable<common::Result<std::vector<RtcpFeedback>>> read() const;

 private:
  friend class VideoTrack;
  explicit RtcpFeedbackSource(std::shared_ptr<TrackState> s) : state_(std::move(s)) {}
  std::shared_ptr<TrackState> state_;
};

class VideoTrack {
 public:
  VideoTrack() = default;

  // One encoded H.264 access unit in Annex-B form (start codes, SPS/PPS before each IDR), lasting
  // `duration`. Until the media connection is up, samples are dropped (ok): the viewer asks for a
  // keyframe once it can decode. Fails once the peer connection is closed.
  common::Status write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration) const;

  RtcpFeedbackSource rtcp_feedback() const;

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class PeerConnection;
  explicit VideoTrack(std::shared_ptr<TrackState> s) : state_(std::move(s)) {}
  std::shared_ptr<TrackState> state_;
};

struct VideoTrackOptions {
  std::string track_id = "video";
  std::string stream_id = "velkarion-screen";
};

class PeerConnection {
 public:
  using CandidateHandler = std::function<void(std::optional<LocalCandidate>)>;
  using GatheringHandler = std::function<void(IceGatheringState)>;
  using ConnectionHandler = std::function<void(PeerConnectionState)>;

  PeerConnection() = default;

  // Builds the pipeline with webrtcbin (max-bundle, the ICE servers in webrtcbin's forms). Callbacks run
  // on `executor`.
  static asio::awaitable<common::Result<PeerConnection>> create(asio::any_io_executor executor,
                                                                Configuration config);

  // Every local candidate as it is gathered, then once nothing (gathering ended).
  void on_local_candidate(CandidateHandler handler) const;
  void on_ice_gathering_state(GatheringHandler handler) const;
  // webrtcbin's connection states, with two additions: a far side that has been sending RTCP and then
  // sends nothing at all for 30 s is reported as Failed too, and after that only Closed; a far side
  // that ended the SCTP association (an ABORT) or closed DTLS, which webrtcbin does not report, is
  // reported as Closed, and nothing after it.
  void on_connection_state(ConnectionHandler handler) const;

  // The one H.264 sender: payload type 102, clock rate 90000, Constrained Baseline 3.1, NACK answered
  // through retransmission (rtx). Add it before any data channel so that video is the first section.
  asio::awaitable<common::Result<VideoTrack>> add_h264_track(VideoTrackOptions options = {}) const;

  asio::awaitable<common::Result<DataChannel>> create_data_channel(std::string label,
                                                                   DataChannelOptions options = {}) const;

  // The offer with the video section's feedback entries as the viewer must see them.
  asio::awaitable<common::Result<SessionDescription>> create_offer() const;
  asio::awaitable<common::Status> set_local_description(SessionDescription description) const;
  asio::awaitable<common::Status> set_remote_description(SessionDescription description) const;
  // An empty candidate (end of the viewer's candidates) is accepted and ignored.
  asio::awaitable<common::Status> add_ice_candidate(IceCandidateInit candidate) const;

  // Tears the connection down; every channel reports its close, the RTCP source ends. Idempotent.
  asio::awaitable<common::Status> close() const;

  PeerConnectionState connection_state() const;

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  explicit PeerConnection(std::shared_ptr<PeerState> s) : state_(std::move(s)) {}
  std::shared_ptr<PeerState> state_;
};

// For tests that prove clean teardown: pipelines built by this adapter and not yet destroyed.
int live_pipelines();

// Starts GStreamer once per process and routes GLib and GStreamer messages into the agent's log under
// the target "gstreamer". Called by PeerConnection::create; callable earlier. Fails when GStreamer or one
// of the plugins the adapter needs is missing.
common::Status ensure_gstreamer();

// Waits up to `limit` until the "vca-gstreamer" thread has finished tearing the last pipeline down.
// Called before the process exits: that teardown still logs, and must not meet the log's static objects
// while they are being destroyed. True when no such thread runs (at once when none was ever started).
bool wait_for_gstreamer_loop_end(std::chrono::milliseconds limit);

}  // namespace webrtc
