/*
 * Plays the receiving end of a WebRTC connection for tests, on GStreamer's webrtcbin and the
 * loopback address. Answering an offer starts it: channels, messages, video and RTP arrivals then
 * come in through callbacks on GStreamer's threads, which store them under mutex_ and wake the
 * methods that wait on changed_. Other methods disturb the connection by rewriting outgoing SCTP
 * packets in pad probes, ending DTLS or taking the ICE streams away; those that look for an SCTP
 * or DTLS encoder need the answer to be set first. make_h264_access_units stands apart and encodes
 * a test picture sequence.
 */
#include "webrtc/gst_viewer.h"

#include <chrono>
#include <cstring>
#include <thread>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "webrtc/gst_base.h"
#include "webrtc/peer_connection.h"

namespace test_support {

struct ViewerCallbacks {
  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* v = static_cast<GstViewer*>(data);
    if (candidate && *candidate && v->on_candidate_) v->on_candidate_(mline, candidate);
  }
  static void on_string(GstWebRTCDataChannel* ch, gchar* text, gpointer data) {
    auto* v = static_cast<GstViewer*>(data);
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    std::lock_guard lock(v->mutex_);
    v->messages_[label ? label : ""].push_back({true, text ? text : ""});
    g_free(label);
    v->changed_.notify_all();
  }
  static void on_data(GstWebRTCDataChannel* ch, GBytes* bytes, gpointer data) {
    auto* v = static_cast<GstViewer*>(data);
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    gsize size = 0;
    // An empty message has no data pointer and keeps size 0; otherwise the size goes along, so
    // zero bytes inside the data survive.
    const char* p = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::lock_guard lock(v->mutex_);
    v->messages_[label ? label : ""].push_back({false, std::string(p ? p : "", size)});
    g_free(label);
    v->changed_.notify_all();
  }
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    auto* v = static_cast<GstViewer*>(data);
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    // Connected before the channel is entered and announced, so a test that wakes up and sends
    // cannot get a reply that no handler sees.
    g_signal_connect(ch, "on-message-string", G_CALLBACK(on_string), v);
    g_signal_connect(ch, "on-message-data", G_CALLBACK(on_data), v);
    std::lock_guard lock(v->mutex_);
    v->channel_order_.push_back(label ? label : "");
    // The reference keeps the pointer good for methods that use it after releasing mutex_; the
    // destructor gives it back.
    v->channels_[label ? label : ""] = static_cast<GstWebRTCDataChannel*>(gst_object_ref(ch));
    g_free(label);
    v->changed_.notify_all();
  }
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* v = static_cast<GstViewer*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::lock_guard lock(v->mutex_);
      v->video_.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
      v->changed_.notify_all();
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  static GstPadProbeReturn on_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* v = static_cast<GstViewer*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (buffer && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      std::lock_guard lock(v->mutex_);
      ++v->rtp_packets_;
      if (gst_rtp_buffer_get_extension(&rtp)) ++v->rtp_with_extension_;
      const std::uint32_t rtp_time = gst_rtp_buffer_get_timestamp(&rtp);
      const auto now = std::chrono::steady_clock::now();
      // Packets of one frame share a timestamp, so a change starts a new entry: 9000, 9000, 12000
      // gives two frames, each with the arrival of its first packet.
      if (v->last_rtp_time_ != rtp_time) {
        v->last_rtp_time_ = rtp_time;
        v->frames_.push_back(GstViewer::FrameArrival{rtp_time, now, std::nullopt});
      }
      // The marker bit sits on the last packet of an H.264 frame. Its arrival time is kept once,
      // and a frame whose last packet is lost stays without one.
      if (gst_rtp_buffer_get_marker(&rtp) && !v->frames_.empty() && v->frames_.back().rtp_time == rtp_time &&
          !v->frames_.back().marker)
        v->frames_.back().marker = now;
      gst_rtp_buffer_unmap(&rtp);
    }
    return GST_PAD_PROBE_OK;
  }
  // Adds the asked REMB reports to the RTCP packet the session is about to send.
  static gboolean on_sending_rtcp(GObject* session, GstBuffer* buffer, gboolean, gpointer data) {
    auto* v = static_cast<GstViewer*>(data);
    std::vector<std::uint32_t> bps;
    {
      std::lock_guard lock(v->mutex_);
      bps = v->remb_bps_;
    }
    if (bps.empty()) return FALSE;
    guint own = 0;
    g_object_get(session, "internal-ssrc", &own, nullptr);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) return FALSE;
    bool added = false;
    for (std::uint32_t rate : bps) {
      GstRTCPPacket packet;
      if (!gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet)) break;
      gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_AFB);
      gst_rtcp_packet_fb_set_sender_ssrc(&packet, own);
      gst_rtcp_packet_fb_set_media_ssrc(&packet, 0);
      // The length counts 32-bit words, 3 for the 12 bytes below. A packet that cannot grow is
      // taken out again, and those already added stay.
      if (!gst_rtcp_packet_fb_set_fci_length(&packet, 3)) {  // no room left in this packet
        gst_rtcp_packet_remove(&packet);
        break;
      }
      // "REMB", one SSRC, a 6-bit exponent and an 18-bit mantissa, then the SSRC (none in particular).
      std::uint32_t mantissa = rate;
      std::uint8_t exponent = 0;
      // Halves the rate until it fits 18 bits, dropping low bits. 1000000 becomes 250000 with
      // exponent 2, so the three bytes are 11 (2 << 2 | 3), 208 and 144. The largest 32-bit rate
      // needs exponent 14, well within 6 bits.
      while (mantissa >= (1u << 18)) {
        mantissa >>= 1;
        ++exponent;
      }
      guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
      const std::uint8_t bytes[12] = {'R', 'E', 'M', 'B', 1, std::uint8_t(exponent << 2 | mantissa >> 16),
                                      std::uint8_t(mantissa >> 8), std::uint8_t(mantissa), 0, 0, 0, 0};
      std::memcpy(fci, bytes, sizeof bytes);
      added = true;
    }
    gst_rtcp_buffer_unmap(&rtcp);
    if (added) {
      std::lock_guard lock(v->mutex_);
      ++v->remb_packets_;
    }
    // TRUE tells the session not to hold this RTCP packet back.
    return added;
  }
  static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* v = static_cast<GstViewer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // alignment=au makes one buffer one access unit, which wait_video relies on when it counts.
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, v, nullptr);
    gst_bin_add_many(GST_BIN(v->pipeline_), depay, sink, nullptr);
    gst_element_link(depay, sink);
    // Elements added to a running pipeline do not start by themselves. Both are brought up, and
    // the probe is in place, before the pad is linked, so the first packet is neither refused nor
    // left uncounted.
    gst_element_sync_state_with_parent(depay);
    gst_element_sync_state_with_parent(sink);
    GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
    gst_pad_add_probe(depay_sink, GST_PAD_PROBE_TYPE_BUFFER, on_rtp, v, nullptr);
    gst_pad_link(pad, depay_sink);
    gst_object_unref(depay_sink);
    std::lock_guard lock(v->mutex_);
    v->sink_ = sink;
  }
};

namespace {

// CRC-32C (Castagnoli), as the SCTP common header carries it (RFC 4960, appendix B).
std::uint32_t crc32c(const std::uint8_t* p, size_t n) {
  std::uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // The shift runs low bit first, with the polynomial bit-reversed to match. 0u - (crc & 1u) is
    // all ones when the outgoing bit is 1 and zero otherwise, which applies the polynomial without
    // a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Low byte first, unlike the big-endian fields around it; the code that writes a checksum below
// uses the same order. Needs at least 12 bytes.
std::uint32_t stored_checksum(const std::uint8_t* p) {
  return std::uint32_t(p[8]) | std::uint32_t(p[9]) << 8 | std::uint32_t(p[10]) << 16 | std::uint32_t(p[11]) << 24;
}

// The checksum is defined over the packet with its own field set to zero, so those four bytes are
// cleared for the sum and put back after. The buffer has to be writable and at least 12 bytes
// long.
std::uint32_t packet_checksum(std::uint8_t* p, size_t n) {
  std::uint8_t saved[4];
  std::memcpy(saved, p + 8, 4);
  std::memset(p + 8, 0, 4);
  std::uint32_t crc = crc32c(p, n);
  std::memcpy(p + 8, saved, 4);
  return crc;
}

// Sets the advertised receive window of every SACK chunk of one SCTP packet to 0, keeping its checksum
// valid where the sender filled it in.
void close_window(std::uint8_t* p, size_t n) {
  if (n < 12) return;
  // Has to be worked out before a window is changed, since afterwards the stored checksum would no
  // longer match.
  const bool checksummed = stored_checksum(p) == packet_checksum(p, n);
  bool changed = false;
  for (size_t at = 12; at + 4 <= n;) {
    const std::uint8_t type = p[at];
    const size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
    // The length includes the 4-byte chunk header. A smaller one is malformed, and 0 would keep
    // the loop on the same spot.
    if (length < 4 || at + length > n) break;
    if (type == 3 && length >= 16) {  // SACK: header, cumulative TSN, a_rwnd, ...
      std::memset(p + at + 8, 0, 4);
      changed = true;
    }
    // Chunks are padded to 4 bytes and the length leaves the padding out: 17 moves on by 20.
    at += (length + 3) & ~size_t(3);
  }
  if (changed && checksummed) {
    const std::uint32_t crc = packet_checksum(p, n);
    for (int i = 0; i < 4; ++i) p[8 + i] = std::uint8_t(crc >> (8 * i));
  }
}

// Takes the flag and not the viewer, so it can read it without mutex_ on the streaming thread.
// While the flag is set the far side sees a window of 0 and has to hold its data back.
GstPadProbeReturn on_sctp_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* closed = static_cast<std::atomic<bool>*>(data);
  if (!closed->load() || !(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  // May return a copy if others share the buffer, giving up the old one, so the probe must be
  // handed the pointer that comes back.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
    close_window(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  return GST_PAD_PROBE_OK;
}

// Once `aborting` is set, every SCTP packet this side sends becomes an ABORT of the association: the
// common header as it was (ports, and the far side's verification tag, which it checks), one ABORT
// chunk without the T bit, the checksum over the whole.
GstPadProbeReturn on_sctp_out_abort(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* aborting = static_cast<std::atomic<bool>*>(data);
  if (!aborting->load() || !(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::uint8_t packet[16] = {};
  // 8 bytes cover the two ports and the verification tag. A buffer without them cannot be turned
  // into an ABORT and is dropped.
  if (gst_buffer_extract(buffer, 0, packet, 8) != 8) return GST_PAD_PROBE_DROP;
  packet[12] = 6;  // ABORT, no flags
  packet[15] = 4;  // chunk length
  const std::uint32_t crc = packet_checksum(packet, sizeof packet);
  for (int i = 0; i < 4; ++i) packet[8 + i] = std::uint8_t(crc >> (8 * i));
  GstBuffer* abort = gst_buffer_new_memdup(packet, sizeof packet);
  gst_buffer_copy_into(abort, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
  // The probe owns the buffer it replaces, so it has to release it.
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = abort;
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Looks the channel up under mutex_ but closes it after releasing, since callbacks that GStreamer
// runs may need the same lock. An unknown label does nothing.
void GstViewer::close_channel(const std::string& label) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(label);
    if (it == channels_.end()) return;
    ch = it->second;
  }
  gst_webrtc_data_channel_close(ch);
}

bool GstViewer::is_closed(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(label);
  if (it == channels_.end()) return false;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(it->second, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

// Closes the advertised receive window, so the far side's data piles up there. The probe goes in
// once and stays; later calls and read_again only turn the flag. False means there is no SCTP
// encoder yet.
bool GstViewer::stop_reading() {
  {
    std::lock_guard lock(mutex_);
    if (!window_probe_) {
      // The SCTP encoder exists once the answer is set; its output is plain SCTP, before DTLS.
      GstElement* encoder = webrtc::detail::find_by_factory(webrtc_, "sctpenc");
      if (!encoder) return false;
      GstPad* pad = gst_element_get_static_pad(encoder, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sctp_out, &window_closed_, nullptr);
      gst_object_unref(pad);
      gst_object_unref(encoder);
      window_probe_ = true;
    }
  }
  window_closed_ = true;
  return true;
}

void GstViewer::read_again() { window_closed_ = false; }

void GstViewer::close_dtls() {
  std::lock_guard lock(mutex_);
  GstElement* encoder = webrtc::detail::find_by_factory(webrtc_, "dtlsenc");
  if (!encoder) return;
  // At the end of its stream the DTLS encoder closes the connection, which sends close_notify.
  GstIterator* it = gst_element_iterate_sink_pads(encoder);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_eos());
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  gst_object_unref(encoder);
}

// True means a text was accepted for sending while the flag was set, not that the far side has
// taken the ABORT. It needs a channel that is still open, because the probe can only replace a
// packet that is being sent.
bool GstViewer::abort_association() {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    GstElement* encoder = webrtc::detail::find_by_factory(webrtc_, "sctpenc");
    if (!encoder || channel_order_.empty()) {
      if (encoder) gst_object_unref(encoder);
      return false;
    }
    GstPad* pad = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sctp_out_abort, &aborting_, nullptr);
    gst_object_unref(pad);
    gst_object_unref(encoder);
    // Copied because is_closed and send_text take mutex_ themselves.
    labels = channel_order_;
  }
  // Set before sending, or the text could leave as an ordinary packet.
  aborting_ = true;
  // Something to send on a channel still open, which goes out as the ABORT.
  for (const auto& label : labels)
    if (!is_closed(label) && send_text(label, "bye")) return true;
  return false;
}



// Builds a pipeline with webrtcbin alone; the media branch comes later in on_pad_added. The order
// matters: address and handlers are in place before PLAYING, so no candidate or channel goes
// unseen.
GstViewer::GstViewer(std::function<void(unsigned, std::string)> on_candidate) : on_candidate_(std::move(on_candidate)) {
  (void)webrtc::ensure_gstreamer();
  pipeline_ = gst_pipeline_new("test-viewer");
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  NiceAddress address;
  nice_address_init(&address);
  nice_address_set_from_string(&address, "127.0.0.1");
  nice_agent_add_local_address(agent, &address);
  g_object_unref(agent);
  g_object_unref(ice);
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(ViewerCallbacks::on_candidate), this);
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(ViewerCallbacks::on_data_channel), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(ViewerCallbacks::on_pad_added), this);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

// Teardown order matters. The handlers on webrtcbin go first, so no new channel or media branch is
// added; setting NULL then stops the streaming threads before the channels are released and the
// flags the probes point to disappear. webrtc_ and sink_ are not released here, since the pipeline
// owns them.
GstViewer::~GstViewer() {
  g_signal_handlers_disconnect_by_data(webrtc_, this);
  if (rtp_session_) {
    g_signal_handlers_disconnect_by_data(rtp_session_, this);
    g_object_unref(rtp_session_);
  }
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  for (auto& [label, ch] : channels_) {
    g_signal_handlers_disconnect_by_data(ch, this);
    gst_object_unref(ch);
  }
  gst_object_unref(pipeline_);
}

// Cuts the transport below DTLS, with no end of stream passed to the encoder as in close_dtls, so
// the far side has to notice by the silence.
void GstViewer::go_silent() {
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (!ice) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (!agent) return;
  // Stream ids count from 1; with everything bundled there is one, and an id without a stream is a no-op.
  for (guint id = 1; id <= 8; ++id) nice_agent_remove_stream(agent, id);
  g_object_unref(agent);
}

// Returns the answer's SDP, or an empty string if the offer cannot be parsed or no answer comes.
// Each promise is waited for, since create-answer needs the remote description in place.
// Candidates gathered later are not in this text; they are handed to on_candidate_.
std::string GstViewer::answer(const std::string& offer_sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &msg) != GST_SDP_OK) return {};
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(offer);

  p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return {};
  GstWebRTCSessionDescription* answer = nullptr;
  gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(p);
  if (!answer) return {};
  p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);
  return out;
}

void GstViewer::add_candidate(unsigned mline, const std::string& candidate) {
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

// On timeout this returns what has arrived, so the result can be shorter than count. The whole
// list comes back, in order of arrival.
std::vector<std::string> GstViewer::wait_channels(size_t count, int timeout_s) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(timeout_s), [&] { return channel_order_.size() >= count; });
  return channel_order_;
}

std::map<std::string, int> GstViewer::channel_ids() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, int> ids;
  for (const auto& [label, channel] : channels_) {
    gint id = -1;
    g_object_get(channel, "id", &id, nullptr);
    ids[label] = id;
  }
  return ids;
}

std::vector<GstViewer::Received> GstViewer::wait_messages(const std::string& label, size_t count, int timeout_s) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(timeout_s), [&] { return messages_[label].size() >= count; });
  return messages_[label];
}

std::optional<GstViewer::Received> GstViewer::pop_message(const std::string& label, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto& list = messages_[label];
  if (!changed_.wait_for(lock, timeout, [&] { return !list.empty(); })) return std::nullopt;
  Received first = std::move(list.front());
  list.erase(list.begin());
  return first;
}

bool GstViewer::send_text(const std::string& label, const std::string& text) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(label);
    if (it == channels_.end()) return false;
    ch = it->second;
  }
  return gst_webrtc_data_channel_send_string_full(ch, text.c_str(), nullptr);
}

bool GstViewer::send_binary(const std::string& label, const std::vector<std::uint8_t>& data) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(label);
    if (it == channels_.end()) return false;
    ch = it->second;
  }
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  bool ok = gst_webrtc_data_channel_send_data_full(ch, bytes, nullptr);
  g_bytes_unref(bytes);
  return ok;
}

std::uint64_t GstViewer::buffered_amount(const std::string& label) const {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(label);
    if (it == channels_.end()) return 0;
    ch = it->second;
  }
  guint64 amount = 0;
  g_object_get(ch, "buffered-amount", &amount, nullptr);
  return amount;
}

// Polls, because nothing signals changed_ when the buffered amount falls. An unknown label has 0
// bytes buffered and so gives true at once. The amount is looked at first, so a drained channel
// gives true even when it is closed or time is up.
bool GstViewer::wait_buffered_at_most(const std::string& label, std::uint64_t most,
                                      std::chrono::milliseconds timeout) const {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (buffered_amount(label) > most) {
    if (is_closed(label) || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::vector<std::uint8_t>> GstViewer::wait_video(size_t count, int timeout_s) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(timeout_s), [&] { return video_.size() >= count; });
  return video_;
}

void GstViewer::request_keyframe() {
  GstElement* sink = nullptr;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (!sink) return;
  // Travels upstream from the sink to webrtcbin, whose RTP session turns it into an RTCP keyframe
  // request to the sender. It needs a video branch, so before the first pad nothing is sent.
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "running-time", G_TYPE_UINT64, GST_CLOCK_TIME_NONE,
                                      "all-headers", G_TYPE_BOOLEAN, FALSE, "count", G_TYPE_UINT, 0u, nullptr);
  gst_element_send_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}

bool GstViewer::rtp_without_extensions() const {
  std::lock_guard lock(mutex_);
  // Requires at least one packet, so that silence is not taken for success.
  return rtp_packets_ > 0 && rtp_with_extension_ == 0;
}

std::vector<GstViewer::FrameArrival> GstViewer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Rates take effect from the next RTCP packet and replace the earlier ones; an empty list ends the
// reports. The interval is converted to nanoseconds: 50000 microseconds become 50000000. False
// means that there is no RTP session yet.
bool GstViewer::send_remb(std::vector<std::uint32_t> bps, std::chrono::microseconds interval) {
  std::lock_guard lock(mutex_);
  if (!rtp_session_) {
    GstElement* rtpbin = webrtc::detail::find_by_factory(webrtc_, "rtpbin");
    if (!rtpbin) return false;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) return false;
    g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(ViewerCallbacks::on_sending_rtcp), this);
    rtp_session_ = session;
  }
  // The interval a session works out from its bandwidth share is seconds; the share is made large so
  // that the minimum decides.
  g_object_set(rtp_session_, "rtcp-min-interval", guint64(interval.count()) * 1000, nullptr);
  for (const char* share : {"rtcp-rr-bandwidth", "rtcp-rs-bandwidth"})
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(rtp_session_), share))
      g_object_set(rtp_session_, share, G_MAXINT, nullptr);
  remb_bps_ = std::move(bps);
  return true;
}

std::uint64_t GstViewer::remb_packets() const {
  std::lock_guard lock(mutex_);
  return remb_packets_;
}

std::vector<std::vector<std::uint8_t>> make_h264_access_units(int count) {
  (void)webrtc::ensure_gstreamer();
  std::vector<std::vector<std::uint8_t>> out;
  GstElementFactory* enc = gst_element_factory_find("openh264enc");
  // Without the openh264enc element the result is empty, not an error.
  if (!enc) return out;
  gst_object_unref(enc);
  std::string desc = "videotestsrc num-buffers=" + std::to_string(count) +
                     " ! video/x-raw,width=320,height=240,framerate=30/1,format=I420 ! openh264enc ! h264parse"
                     " ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &error);
  if (!pipeline) {
    if (error) g_error_free(error);
    return out;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Blocks for each unit. num-buffers makes the source end after count pictures, and the null
  // sample at the end of the stream ends the loop.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      out.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

}  // namespace test_support
