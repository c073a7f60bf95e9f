/*
 * Feeds encoded H.264 access units into a webrtcbin pipeline and brings the viewer's RTCP back to
 * a coroutine. Samples are held until the connection is up, then flushed with back-dated
 * timestamps, and later ones are pushed with the current running time. RTCP arrives through a
 * GObject signal, is merged into a pending batch and rings a watch that wakes the reader. The
 * track's mutex guards both paths, and stopping makes further writes fail and ends the reader.
 */
#include "webrtc/video_track_state.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gst/app/gstappsrc.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace webrtc {

using common::Result;
using common::Status;
using detail::owner_of;

namespace {
constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
}  // namespace

TrackState::TrackState() {
  auto [s, r] = common::make_watch<std::uint64_t>(0);
  rtcp_bell = std::move(s);
  rtcp_heard = std::move(r);
}
TrackState::~TrackState() {
  // Still set only if stop() did not run, since stop() leaves it null; the reference is dropped
  // once either way.
  if (appsrc) gst_object_unref(appsrc);
}
void TrackState::stop() {
  GstElement* release = nullptr;
  {
    std::lock_guard lock(mutex);
    // Taken out under the lock, so a writer either finishes its push first or sees null and gets
    // an error. The unref waits until the lock is gone, as dropping a last reference can tear the
    // element down.
    release = std::exchange(appsrc, nullptr);
    rtcp_bell.reset();
    held.clear();
  }
  if (release) gst_object_unref(release);
}

void TrackState::on_connected() {
  std::lock_guard lock(mutex);
  // Only the first call flushes. The lock is kept throughout, so write_sample can't slip a newer
  // sample in ahead of the held ones.
  if (connected.exchange(true) || !appsrc) return;
  GstClockTime total = 0;
  for (const auto& [au, duration] : held) total += duration;
  GstClockTime end = running_time();
  // Three held units of 33 ms at a running time of 500 ms get 401, 434 and 467, so the last ends
  // at 500. If the pipeline has run for less than the total, they start at 0, as the unsigned
  // difference would wrap.
  GstClockTime pts = end > total ? end - total : 0;
  for (auto& [au, duration] : held) {
    push(au, pts, duration);
    pts += duration;
  }
  held.clear();
  held_bytes = 0;
}

void TrackState::hold(std::span<const std::uint8_t> au, GstClockTime duration) {
  constexpr size_t kMaxHeldBytes = 1 << 20;
  // A keyframe makes everything before it unnecessary, so the hold starts afresh with it.
  if (is_keyframe(au)) {
    held.clear();
    held_bytes = 0;
  } else if (held.empty()) {
    return;  // nothing decodable to build on
  }
  held_bytes += au.size();
  // The limit is 1,048,576 bytes. A keyframe of 900,000 and a following unit of 200,000 exceed it,
  // so both go, and later units are skipped until another keyframe comes. Dropping only the newest
  // would leave a gap that the units after it depend on.
  if (held_bytes > kMaxHeldBytes) {
    held.clear();
    held_bytes = 0;
    return;
  }
  held.emplace_back(std::vector<std::uint8_t>(au.begin(), au.end()), duration);
}

GstClockTime TrackState::running_time() const {
  GstClockTime t = 0;
  // Null while the element has no clock, and the time is then 0. The call returns a reference,
  // hence the unref below.
  if (GstClock* clock = gst_element_get_clock(appsrc)) {
    GstClockTime now = gst_clock_get_time(clock);
    GstClockTime base = gst_element_get_base_time(appsrc);
    t = now > base ? now - base : 0;
    gst_object_unref(clock);
  }
  return t;
}

GstFlowReturn TrackState::push(std::span<const std::uint8_t> au, GstClockTime pts, GstClockTime duration) const {
  // Copies the bytes, so the caller's memory is free again on return. The push takes over the
  // buffer, which must not be unreferenced here even when the push fails.
  GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  return gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
}

bool TrackState::is_keyframe(std::span<const std::uint8_t> au) {
  // Written as i + 3 < size because size - 3 would wrap for units shorter than three bytes.
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

Status TrackState::build(GstElement* pipeline, GstElement* webrtc) {
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  GstElement* setter = gst_element_factory_make("capssetter", nullptr);
  if (!src || !pay || !setter) return common::make_error("the H.264 sender elements could not be made");
  GstCaps* src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  // With block off, a push returns at once when the queue is full; it is made with the track's
  // mutex held, so waiting there would hold up stop() and the RTCP callback.
  g_object_set(src, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, nullptr);
  gst_caps_unref(src_caps);
  // SPS and PPS go with every IDR so a viewer can start at any keyframe.
  g_object_set(pay, "pt", kH264PayloadType, "config-interval", -1, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  // The payloader would add the transport-wide sequence numbers the offer announces; without them a
  // browser viewer reports its bandwidth in REMB, which the quality tiers read.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(pay), "auto-header-extension"))
    g_object_set(pay, "auto-header-extension", FALSE, nullptr);
  // The payloader never writes profile-level-id, and the codec preferences carry it.
  GstCaps* setter_caps = gst_caps_from_string("application/x-rtp,profile-level-id=(string)42e01f");
  g_object_set(setter, "caps", setter_caps, nullptr);
  gst_caps_unref(setter_caps);
  // The bin takes ownership of the three elements, so the failures below leave them to the
  // pipeline.
  gst_bin_add_many(GST_BIN(pipeline), src, pay, setter, nullptr);
  if (!gst_element_link_many(src, pay, setter, nullptr)) return common::make_error("linking the H.264 sender");

  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  if (!sink) return common::make_error("webrtcbin gave no sink pad");
  // Looked up first because setting a property the pad lacks makes GObject log a warning.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
    g_object_set(sink, "msid", stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (!transceiver) {
    gst_object_unref(sink);
    return common::make_error("webrtcbin gave no transceiver");
  }
  // The payload number and profile-level-id repeat what the payloader and the caps setter put on
  // the stream; change them together, or the caps no longer agree.
  std::string prefs = fmt::format(
      "application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate=90000,"
      "level-asymmetry-allowed=(string)1,packetization-mode=(string)1,profile-level-id=(string)42e01f,"
      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
      "rtcp-fb-transport-cc=(boolean)true,extmap-3=(string){}",
      kH264PayloadType, kTransportCcUri);
  GstCaps* codec_caps = gst_caps_from_string(prefs.c_str());
  gst_util_set_object_arg(G_OBJECT(transceiver), "direction", "sendonly");
  g_object_set(transceiver, "codec-preferences", codec_caps, "do-nack", TRUE, nullptr);
  gst_caps_unref(codec_caps);
  gst_object_unref(transceiver);

  GstPad* setter_src = gst_element_get_static_pad(setter, "src");
  GstPadLinkReturn link = gst_pad_link(setter_src, sink);
  gst_object_unref(setter_src);
  gst_object_unref(sink);
  if (link != GST_PAD_LINK_OK) return common::make_error("linking the H.264 sender to webrtcbin");
  // Started from the sink end back to the source, so no buffer reaches an element that is not yet
  // running.
  gst_element_sync_state_with_parent(setter);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  // A reference of our own, beside the pipeline's. It is set last: until the whole chain is
  // linked, write_sample reports the track as closed.
  appsrc = static_cast<GstElement*>(gst_object_ref(src));
  return common::ok();
}

Status VideoTrack::write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->appsrc) return common::make_error("the video track is closed");
  const auto length = static_cast<GstClockTime>(duration.count());
  // Read under the mutex that on_connected holds while flushing, so a sample is either held in
  // time to be flushed or pushed after the flush. The ok below means accepted, not sent: a unit
  // with no keyframe before it is discarded.
  if (!state_->connected.load()) {
    state_->hold(access_unit, length);
    return common::ok();
  }
  GstFlowReturn flow = state_->push(access_unit, state_->running_time(), length);
  if (flow != GST_FLOW_OK) return common::make_error("writing a video sample: {}", gst_flow_get_name(flow));
  return common::ok();
}

RtcpFeedbackSource VideoTrack::rtcp_feedback() const { return RtcpFeedbackSource(state_); }

asio::awaitable<Result<std::vector<RtcpFeedback>>> RtcpFeedbackSource::read() const {
  if (!state_) co_return common::make_error("no video sender");
  for (;;) {
    auto [ec, rung] = co_await state_->rtcp_heard.async_changed(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::make_error("reading RTCP: {}", ec.message());
    if (!rung) co_return common::make_error("the RTP sender has stopped");
    (void)state_->rtcp_heard.take();
    std::vector<RtcpFeedback> batch;
    {
      std::lock_guard lock(state_->mutex);
      batch = state_->rtcp_pending.take();
    }
    // Feedback that arrives between taking the bell and taking the batch goes out with this batch
    // but leaves the bell rung, so the next round can find nothing and waits again.
    if (!batch.empty()) co_return batch;
  }
}

namespace {
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto track = owner_of<TrackState>(data);
  if (!track || !buffer) return;
  GstMapInfo map;
  // The mapped bytes are valid only until the unmap, so parsing is done in between, and before the
  // lock so that writers are not held up.
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  auto batch = parse_rtcp(std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (batch.empty()) return;
  std::lock_guard lock(track->mutex);
  // Gone after stop(): feedback that still arrives has no reader.
  if (!track->rtcp_bell) return;
  // Merged into what waits for the reader, so a flood costs no memory and the reader finds the newest.
  track->rtcp_pending.add(batch);
  (void)track->rtcp_bell.send(++track->rtcp_rung);
}
}  // namespace

detail::SignalRef listen_to_rtcp(GObject* session, const std::shared_ptr<TrackState>& track) {
  return detail::connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), track);
}

}  // namespace webrtc
