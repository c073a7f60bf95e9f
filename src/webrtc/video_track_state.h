// Internal to the adapter: the state behind a VideoTrack handle (video_track.cpp), the H.264 sender
// that its peer connection adds to the pipeline and stops at close.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>

#include "common/channel.h"
#include "common/watch.h"
#include "common/result.h"
#include "webrtc/gst_signals.h"
#include "webrtc/peer_connection.h"

namespace webrtc {

inline constexpr unsigned kH264PayloadType = 102;

struct TrackState {
  std::string track_id, stream_id;
  std::mutex mutex;
  GstElement* appsrc = nullptr;  // our reference; released at close
  bool rtcp_hooked = false;
  std::atomic<bool> connected{false};
  // Access units written before the media connection was up, from the newest keyframe on (with their
  // durations). They go out once it is up: the capture side encodes a desktop that does not change only
  // once, so without them such a viewer would never see a picture. Given up when they grow too large;
  // the next keyframe then starts the stream.
  std::vector<std::pair<std::vector<std::uint8_t>, GstClockTime>> held;
  size_t held_bytes = 0;
  // The viewer's RTCP not yet read (under the mutex), and the bell that tells the reader of it; the
  // bell's writer goes at stop, which ends the reader.
  PendingFeedback rtcp_pending;
  common::WatchSender<std::uint64_t> rtcp_bell;
  common::WatchReceiver<std::uint64_t> rtcp_heard;
  std::uint64_t rtcp_rung = 0;

  TrackState();
  ~TrackState();

  // Builds the sender (appsrc, payloader, caps setter) in `pipeline` and links it to a new sink pad
  // of `webrtc`. On the loop thread.
  common::Status build(GstElement* pipeline, GstElement* webrtc);
  void stop();

  // Marks the media connection up and sends what was held for it, stamped so that the newest ends now.
  void on_connected();

  // Call with the mutex held.
  void hold(std::span<const std::uint8_t> au, GstClockTime duration);
  // The pipeline's running time now: samples are live captures. Call with the mutex held.
  GstClockTime running_time() const;
  // Call with the mutex held and appsrc present.
  GstFlowReturn push(std::span<const std::uint8_t> au, GstClockTime pts, GstClockTime duration) const;

  // Whether an Annex-B access unit holds an IDR slice.
  static bool is_keyframe(std::span<const std::uint8_t> au);
};

// Hands the viewer's RTCP, as the RTP session `session` receives it, to `track`'s feedback source.
detail::SignalRef listen_to_rtcp(GObject* session, const std::shared_ptr<TrackState>& track);

}  // namespace webrtc
