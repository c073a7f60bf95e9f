#include "webrtc/peer_connection.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include "common/log.h"
#include "webrtc/data_channel_state.h"
#include "webrtc/gst_base.h"
#include "webrtc/gst_signals.h"
#include "webrtc/video_track_state.h"

namespace webrtc {

using common::Error;
using common::Result;
using common::Status;
using detail::Box;
using detail::connect;
using detail::disconnect_all;
using detail::gerror_text;
using detail::made_by;
using detail::kTarget;
using detail::owner_of;
using detail::PostGate;
using detail::SignalRef;
using detail::async_call;

namespace {

std::atomic<int> g_live_pipelines{0};

void pipeline_gone(gpointer, GObject*) { g_live_pipelines.fetch_sub(1); }

// One GstPromise whose reply (or its loss) is handed to `done` exactly once.
struct PromiseJob {
  std::function<void(const GstStructure*)> on_reply;  // nullptr structure: none
  std::atomic<bool> replied{false};
};

void promise_changed(GstPromise* promise, gpointer data) {
  auto* job = static_cast<PromiseJob*>(data);
  if (job->replied.exchange(true)) return;
  const GstStructure* reply = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) reply = gst_promise_get_reply(promise);
  job->on_reply(reply);
}

void promise_freed(gpointer data) {
  auto* job = static_cast<PromiseJob*>(data);
  if (!job->replied.exchange(true)) job->on_reply(nullptr);
  delete job;
}

GstPromise* make_promise(std::function<void(const GstStructure*)> on_reply) {
  auto* job = new PromiseJob{std::move(on_reply)};
  return gst_promise_new_with_change_func(promise_changed, job, promise_freed);
}

// The failure a promise reply carries, if any.
std::optional<std::string> reply_error(const GstStructure* reply) {
  if (!reply) return std::nullopt;
  if (gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    std::string text = gerror_text(e);
    if (e) g_error_free(e);
    return text;
  }
  return std::nullopt;
}

PeerConnectionState map_connection_state(int gst_state) {
  switch (gst_state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
    default: return PeerConnectionState::Unspecified;
  }
}

IceGatheringState map_gathering_state(int gst_state) {
  switch (gst_state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::Complete;
    default: return IceGatheringState::New;
  }
}

// The text sctpenc's error carries when its association failed (the far side aborted it, or stopped
// answering its retransmissions).
constexpr const char* kSctpAssociationFailed = "SCTP association went into error state";

bool is_sctp_element(GstObject* object) {
  if (!object || !GST_IS_ELEMENT(object)) return false;
  return made_by(GST_ELEMENT(object), "sctpenc") || made_by(GST_ELEMENT(object), "sctpdec");
}

// `data`: what to do when the SCTP association failed. An association the far side ended (an ABORT,
// or no answer to its retransmissions) shows nowhere else in GStreamer 1.22: webrtcbin's SCTP
// transport keeps saying connected and no data channel closes; only the SCTP elements' error comes.
gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (is_error) gst_message_parse_error(message, &error, &debug);
    else gst_message_parse_warning(message, &error, &debug);
    // Only the association's own failure ends the connection: a send that one channel's stream
    // refused ("Failed to send data") is that channel's error, which webrtcbin answers by closing it.
    if (is_error && data && is_sctp_element(GST_MESSAGE_SRC(message)) && debug &&
        std::strstr(debug, kSctpAssociationFailed) != nullptr)
      (*static_cast<std::function<void()>*>(data))();
    const char* source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "";
    if (is_error)
      VCA_WARN("gstreamer", "pipeline error", {"source", source}, {"err", gerror_text(error)});
    else
      VCA_DEBUG("gstreamer", "pipeline warning", {"source", source}, {"err", gerror_text(error)});
    if (error) g_error_free(error);
    g_free(debug);
  }
  return G_SOURCE_CONTINUE;
}

// The bus is watched from the loop thread. (A sync handler that drops messages left the pipeline
// with references it never gave back.)
GSource* watch_bus(GstElement* pipeline, GMainContext* context, std::function<void()> on_sctp_failed) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  GSource* source = gst_bus_create_watch(bus);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(+[](GstBus* b, GstMessage* m, gpointer d) {
                          return on_bus_message(b, m, d);
                        }),
                        new std::function<void()>(std::move(on_sctp_failed)),
                        [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(source, context);
  gst_object_unref(bus);
  return source;
}

void drop_source(GSource* source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
}

// Calls `each` for every item of `it` (restarting where the iterated set changed meanwhile), then
// frees it.
void for_each_item(GstIterator* it, GstIteratorForeachFunction each) {
  while (gst_iterator_foreach(it, each, nullptr) == GST_ITERATOR_RESYNC) gst_iterator_resync(it);
  gst_iterator_free(it);
}

void flush_pad(const GValue* item, gpointer) {
  gst_pad_send_event(GST_PAD(g_value_get_object(item)), gst_event_new_flush_start());
}

void flush_if_sctp_encoder(const GValue* item, gpointer) {
  auto* element = GST_ELEMENT(g_value_get_object(item));
  if (made_by(element, "sctpenc"))
    for_each_item(gst_element_iterate_sink_pads(element), flush_pad);
}

// A data channel's streaming thread that has handed a message to the SCTP encoder waits inside it,
// retrying every 100 ms, until the association has taken all of the message. Once the far side no
// longer acknowledges (a viewer that left or went quiet while a file was being sent to it), that
// never happens. GStreamer 1.22's encoder, stopping, only deactivates its pads, which waits for that
// thread: the pipeline's way to NULL would wait for ever, and with it the session's end. A flush-start
// on the encoder's inputs first lets that thread return.
void release_sctp_senders(GstElement* pipeline) {
  for_each_item(gst_bin_iterate_recurse(GST_BIN(pipeline)), flush_if_sctp_encoder);
}

}  // namespace

// ===================================================================== far side liveness

// What arrives from the far side, stamped on GStreamer's receiving thread.
struct Hearing {
  std::atomic<std::int64_t> last_ns{0};  // steady clock, at the latest packet of any kind
  std::atomic<bool> reports{false};      // an RTCP packet has arrived
};

namespace {

// The silence after which a far side that has been sending RTCP is taken for gone. A receiver of video
// reports every few seconds for as long as it is there, however still the picture (a browser about
// every second, webrtcbin every 5 s give or take half), so this long without a single packet means it
// stopped answering: the time RFC 7675 consent freshness allows.
//
// libnice can only do consent freshness when its agent is made with it, and webrtcbin makes its agent
// without; the binding-request keepalives (see create) fail a connection only 50 s after the last
// answer. Without RTCP the far side may be quiet for longer than this (a session without video hears
// little more than an SCTP heartbeat every 30 s or so), so there the keepalives alone decide.
constexpr std::chrono::seconds kSilenceLimit{30};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// RTP and RTCP share the transport; RTCP is the one whose second byte is a packet type of 192 to 223.
void note_packet(Hearing& hearing, GstBuffer* buffer) {
  if (!buffer || hearing.reports.load(std::memory_order_relaxed)) return;
  std::uint8_t head[2];
  if (gst_buffer_extract(buffer, 0, head, 2) == 2 && head[0] >= 128 && head[0] <= 191 && head[1] >= 192 &&
      head[1] <= 223)
    hearing.reports.store(true);
}

GstPadProbeReturn on_incoming(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Hearing& hearing = **static_cast<std::shared_ptr<Hearing>*>(data);
  hearing.last_ns.store(steady_ns(), std::memory_order_relaxed);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    note_packet(hearing, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note_packet(hearing, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// Watches what one of webrtcbin's elements receives from the network, if it is a receiving ICE element.
void listen_to(GstElement* element, const std::shared_ptr<Hearing>& hearing) {
  if (!made_by(element, "nicesrc")) return;
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (!pad) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_incoming, new std::shared_ptr<Hearing>(hearing),
                    [](gpointer d) { delete static_cast<std::shared_ptr<Hearing>*>(d); });
  gst_object_unref(pad);
}

}  // namespace

// ===================================================================== peer connection

struct PeerState : std::enable_shared_from_this<PeerState> {
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<detail::GstLoop> loop;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // our own reference, kept until this state goes, so late calls are safe
  GSource* bus_watch = nullptr;
  GSource* silence_watch = nullptr;  // on the loop thread
  std::shared_ptr<Hearing> hearing = std::make_shared<Hearing>();

  std::mutex mutex;
  PeerConnection::CandidateHandler candidate_handler;
  PeerConnection::GatheringHandler gathering_handler;
  PeerConnection::ConnectionHandler connection_handler;
  std::vector<std::shared_ptr<ChannelState>> channels;
  std::shared_ptr<TrackState> track;
  std::vector<SignalRef> signals;
  std::atomic<bool> closed{false};
  // Set once the far side was taken for gone; webrtcbin still thinks the connection up. Only Closed
  // follows then: the agent never restarts ICE, so nothing brings such a connection back.
  std::atomic<bool> lost{false};
  std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
  bool transports_hooked = false;  // under `mutex`
  std::atomic<bool> sctp_was_connected{false};
  PeerConnectionState state = PeerConnectionState::New;  // on the strand
  // Open order: webrtcbin opens each channel on a streaming thread of its own, so opens arrive in any
  // order; they are handed on in the order the channels were created. On the strand.
  std::vector<int> open_status;  // per channel in creation order: 0 pending, 1 opened, 2 never will
  size_t next_open = 0;
  bool end_of_candidates_sent = false;                      // on the strand

  PeerState(asio::any_io_executor ex) : executor(ex), strand(asio::make_strand(ex)) {}

  ~PeerState() {
    // Released without close: nothing that GStreamer still calls may post to the runtime any more (it
    // may be going too), and the pipeline is stopped as close stops it. The last holder may be a
    // GStreamer thread (a signal handler's brief reference), so every GStreamer call goes to the loop
    // thread.
    gate->shut();
    // The channels themselves stay here: what the loop thread lets go of last may outlive the runtime,
    // and a channel's strand must not.
    Teardown parts{pipeline, bus_watch, silence_watch, take_signals(), track};
    GstElement* w = webrtc;
    if (parts.pipeline || w) {
      // The job is copied about; the handlers it disconnects are not.
      auto held = std::make_shared<Teardown>(std::move(parts));
      loop->invoke([held, w] {
        if (held->pipeline) stop_pipeline(std::move(*held));
        if (w) gst_object_unref(w);
      });
    }
    for (auto& c : channels) asio::post(c->strand, [c] { c->deliver_close(); });
    if (track) track->stop();
  }

  // What the pipeline's teardown lets go of.
  struct Teardown {
    GstElement* pipeline = nullptr;  // our reference
    GSource* bus_watch = nullptr;
    GSource* silence_watch = nullptr;
    std::vector<SignalRef> signals;  // the peer's and each channel's
    std::shared_ptr<TrackState> track;
  };

  // Hands over every signal handler for the teardown to disconnect: the peer's and each channel's.
  // Under `mutex` while other threads can reach this state.
  std::vector<SignalRef> take_signals() {
    std::vector<SignalRef> all = std::exchange(signals, {});
    for (auto& c : channels) {
      auto listening = c->take_signals();
      all.insert(all.end(), std::make_move_iterator(listening.begin()), std::make_move_iterator(listening.end()));
    }
    return all;
  }

  // On the loop thread, in this order: the timer and every signal handler, the peer's and each
  // channel's, so that no callback can run into state that is going while webrtcbin stops; the
  // streaming threads still waiting to hand data to the SCTP association; then the pipeline to NULL
  // (which closes the association and with it webrtcbin's channels), its bus, the video sender and
  // our reference.
  static GstStateChangeReturn stop_pipeline(Teardown parts) {
    drop_source(parts.silence_watch);
    disconnect_all(parts.signals);
    release_sctp_senders(parts.pipeline);
    GstStateChangeReturn ret = gst_element_set_state(parts.pipeline, GST_STATE_NULL);
    drop_source(parts.bus_watch);
    if (parts.track) parts.track->stop();
    gst_object_unref(parts.pipeline);
    return ret;
  }

  // Strand-side event delivery.
  void deliver_state(PeerConnectionState s) {
    if (s == state || (lost.load() && s != PeerConnectionState::Closed)) return;
    state = s;
    PeerConnection::ConnectionHandler h;
    {
      std::lock_guard lock(mutex);
      h = connection_handler;
    }
    if (h) h(s);
  }
  // The far side went silent: the connection is reported as failed, as webrtcbin would report it.
  void lose() {
    if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) return;
    deliver_state(PeerConnectionState::Failed);
    lost.store(true);
  }
  // The far side ended the SCTP association (every data channel with it) or closed DTLS, while
  // webrtcbin may still report the connection up: nothing can come over it any more, and the agent
  // never negotiates again, so it is reported as Closed, and only that.
  void end_by_far_side(const char* what) {
    if (state == PeerConnectionState::Closed || lost.load()) return;
    VCA_DEBUG(kTarget, "the far side ended the connection", {"how", std::string(what)});
    deliver_state(PeerConnectionState::Closed);
    lost.store(true);
  }

  // The SCTP transport and its DTLS transport exist once a description with the data section is set;
  // hooked once.
  void hook_transports();
  void deliver_candidate(std::optional<LocalCandidate> c) {
    PeerConnection::CandidateHandler h;
    {
      std::lock_guard lock(mutex);
      h = candidate_handler;
    }
    if (h) h(std::move(c));
  }
  void deliver_gathering(IceGatheringState s) {
    if (s == IceGatheringState::Complete && !end_of_candidates_sent) {
      end_of_candidates_sent = true;
      deliver_candidate(std::nullopt);
    }
    if (s == IceGatheringState::Gathering) end_of_candidates_sent = false;
    PeerConnection::GatheringHandler h;
    {
      std::lock_guard lock(mutex);
      h = gathering_handler;
    }
    if (h) h(s);
  }

  void settle_open(size_t index, bool opened) {
    if (index >= open_status.size()) open_status.resize(index + 1, 0);
    if (open_status[index] == 0) open_status[index] = opened ? 1 : 2;
    std::vector<std::shared_ptr<ChannelState>> snapshot;
    {
      std::lock_guard lock(mutex);
      snapshot = channels;
    }
    while (next_open < open_status.size() && open_status[next_open] != 0) {
      if (open_status[next_open] == 1 && next_open < snapshot.size()) snapshot[next_open]->deliver_open();
      ++next_open;
    }
  }

  // The RTP session appears once webrtcbin has linked the sender; hooked once.
  void hook_rtcp() {
    std::shared_ptr<TrackState> t;
    {
      std::lock_guard lock(mutex);
      t = track;
    }
    if (!t || closed.load()) return;
    {
      std::lock_guard lock(t->mutex);
      if (t->rtcp_hooked) return;
    }
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) return;
    {
      std::lock_guard lock(t->mutex);
      if (t->rtcp_hooked) {
        g_object_unref(session);
        return;
      }
      t->rtcp_hooked = true;
    }
    auto sig = listen_to_rtcp(session, t);
    {
      // close() takes the handlers it disconnects under this mutex, after it marked the connection
      // closed: one connected after that would outlive the teardown.
      std::lock_guard lock(mutex);
      if (closed.load()) sig.disconnect();
      else signals.push_back(std::move(sig));
    }
    g_object_unref(session);  // webrtcbin keeps it; the handler goes with it
  }
};

namespace {

void pc_on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto s = owner_of<PeerState>(data);
  if (!s || s->closed.load() || !candidate || !*candidate) return;
  std::string text = candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  auto info = parse_candidate(text);
  if (!info) {
    VCA_DEBUG(kTarget, "unreadable local candidate", {"candidate", text});
    return;
  }
  LocalCandidate c{text, mline, *info};
  s->gate->post(s->strand, [s, c = std::move(c)]() mutable { s->deliver_candidate(std::move(c)); });
}

void pc_on_gathering(GObject* object, GParamSpec*, gpointer data) {
  auto s = owner_of<PeerState>(data);
  if (!s || s->closed.load()) return;
  GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(object, "ice-gathering-state", &st, nullptr);
  auto mapped = map_gathering_state(st);
  s->gate->post(s->strand, [s, mapped] { s->deliver_gathering(mapped); });
}

void pc_on_connection(GObject* object, GParamSpec*, gpointer data) {
  auto s = owner_of<PeerState>(data);
  if (!s || s->closed.load()) return;
  GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &st, nullptr);
  auto mapped = map_connection_state(st);
  if (mapped == PeerConnectionState::Failed) {
    // Says which half gave up: ICE (no path to the far side) or DTLS over a path that ICE found.
    GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(object, "ice-connection-state", &ice, nullptr);
    gpointer states = g_type_class_ref(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE);
    const GEnumValue* value = g_enum_get_value(G_ENUM_CLASS(states), ice);
    VCA_DEBUG(kTarget, "webrtcbin failed the connection",
              {"ice", std::string(value ? value->value_nick : "unknown")});
    g_type_class_unref(states);
  }
  std::shared_ptr<TrackState> track;
  {
    std::lock_guard lock(s->mutex);
    track = s->track;
  }
  if (track && mapped == PeerConnectionState::Connected) track->on_connected();
  s->gate->post(s->strand, [s, mapped] { s->deliver_state(mapped); });
}

void pc_on_sctp_state(GObject* object, GParamSpec*, gpointer data) {
  auto s = owner_of<PeerState>(data);
  if (!s || s->closed.load()) return;
  GstWebRTCSCTPTransportState st = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  g_object_get(object, "state", &st, nullptr);
  if (st == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) s->sctp_was_connected.store(true);
  // Closed before it was ever up is the association not yet made, not its end.
  if (st != GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED || !s->sctp_was_connected.load()) return;
  s->gate->post(s->strand, [s] { s->end_by_far_side("its SCTP association ended"); });
}

void pc_on_dtls_state(GObject* object, GParamSpec*, gpointer data) {
  auto s = owner_of<PeerState>(data);
  if (!s || s->closed.load()) return;
  GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(object, "state", &st, nullptr);
  if (st != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED && st != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) return;
  const char* what = st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ? "its DTLS transport closed" : "its DTLS transport failed";
  s->gate->post(s->strand, [s, what] { s->end_by_far_side(what); });
}

}  // namespace

void PeerState::hook_transports() {
  {
    std::lock_guard lock(mutex);
    if (transports_hooked || closed.load()) return;
  }
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  std::vector<SignalRef> hooked;
  auto self = shared_from_this();
  hooked.push_back(connect(sctp, "notify::state", G_CALLBACK(pc_on_sctp_state), self));
  if (dtls) hooked.push_back(connect(dtls, "notify::state", G_CALLBACK(pc_on_dtls_state), self));
  {
    // As in hook_rtcp: a handler connected after close() took the handlers would outlive the teardown.
    std::lock_guard lock(mutex);
    if (closed.load() || transports_hooked) {
      for (auto& h : hooked) h.disconnect();
    } else {
      transports_hooked = true;
      for (auto& h : hooked) signals.push_back(std::move(h));
    }
  }
  if (dtls) gst_object_unref(dtls);
  gst_object_unref(sctp);
}

namespace {

void pc_on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  if (auto s = owner_of<PeerState>(data)) listen_to(element, s->hearing);
}

// Once a second on the loop thread: a connection that is up while its far side, which used to report,
// has said nothing for kSilenceLimit is failed.
gboolean check_silence(gpointer data) {
  auto s = owner_of<PeerState>(data);
  if (!s || s->closed.load()) return G_SOURCE_REMOVE;
  const Hearing& hearing = *s->hearing;
  if (!hearing.reports.load()) return G_SOURCE_CONTINUE;
  const std::chrono::nanoseconds silent(steady_ns() - hearing.last_ns.load());
  if (silent < kSilenceLimit) return G_SOURCE_CONTINUE;
  GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(s->webrtc, "connection-state", &st, nullptr);
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || st == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
    return G_SOURCE_REMOVE;
  if (st != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && st != GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED)
    return G_SOURCE_CONTINUE;
  VCA_DEBUG(kTarget, "nothing heard from the far side",
            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(silent).count()});
  s->gate->post(s->strand, [s] { s->lose(); });
  return G_SOURCE_REMOVE;
}

GSource* watch_silence(const std::shared_ptr<PeerState>& state, GMainContext* context) {
  GSource* source = g_timeout_source_new_seconds(1);
  g_source_set_callback(source, check_silence, new Box<PeerState>{state},
                        [](gpointer d) { delete static_cast<Box<PeerState>*>(d); });
  g_source_attach(source, context);
  return source;
}

std::vector<std::string> ip_list(GList* ips) {
  std::vector<std::string> out;
  for (GList* i = ips; i != nullptr; i = i->next) out.emplace_back(static_cast<const char*>(i->data));
  g_list_free_full(ips, g_free);
  return out;
}

std::vector<std::string> loopback_when_nothing_else() {
  if (!ip_list(nice_interfaces_get_local_ips(FALSE)).empty()) return {};
  return ip_list(nice_interfaces_get_local_ips(TRUE));
}

// Runs `job` on the loop thread and resumes the caller with its result.
template <typename T>
asio::awaitable<T> on_loop(const std::shared_ptr<detail::GstLoop>& loop, std::function<T()> job) {
  return async_call<T>([loop, job = std::move(job)](std::function<void(T)> done) {
    loop->invoke([job, done]() mutable {
      T result = job();
      // What the job holds (the peer's state, a channel's) is let go here, before the caller resumes:
      // let go later, it could be the last reference, and the caller may end the runtime meanwhile,
      // whose strands those states own.
      job = nullptr;
      done(std::move(result));
    });
  });
}

}  // namespace

asio::awaitable<Result<PeerConnection>> PeerConnection::create(asio::any_io_executor executor, Configuration config) {
  if (auto st = detail::init_gstreamer(); !st) co_return std::move(st).error();
  auto state = std::make_shared<PeerState>(executor);
  state->loop = detail::GstLoop::acquire();
  // Each operation is made before it is awaited: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto build_op = on_loop<Status>(state->loop, [state, config]() -> Status {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
      if (pipeline) gst_object_unref(pipeline);
      if (webrtc) gst_object_unref(webrtc);
      return common::make_error("webrtcbin could not be made");
    }
    g_live_pipelines.fetch_add(1);
    g_object_weak_ref(G_OBJECT(pipeline), pipeline_gone, nullptr);
    std::weak_ptr<PeerState> weak = state;
    state->bus_watch = watch_bus(pipeline, state->loop->context(), [weak] {
      auto s = weak.lock();
      if (!s || s->closed.load()) return;
      s->gate->post(s->strand, [s] { s->end_by_far_side("its SCTP association ended"); });
    });
    gst_bin_add(GST_BIN(pipeline), webrtc);
    state->pipeline = pipeline;
    state->webrtc = static_cast<GstElement*>(gst_object_ref(webrtc));
    // webrtcbin makes its receiving ICE element with the transport, once a description is set.
    state->signals.push_back(connect(webrtc, "deep-element-added", G_CALLBACK(pc_on_element_added), state));

    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    auto servers = convert_ice_servers(config.ice_servers);
    for (const auto& skipped : servers.skipped) VCA_DEBUG(kTarget, "ICE server URL left out", {"url", skipped});
    if (servers.stun) g_object_set(webrtc, "stun-server", servers.stun->c_str(), nullptr);
    for (const auto& turn : servers.turn) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
      // The URL holds the credential: it is never logged.
      if (!added) VCA_DEBUG(kTarget, "webrtcbin refused a TURN server");
    }
    // libnice never gathers on loopback by itself, so a machine whose only addresses are loopback ones
    // would have no host candidate and could not even reach a STUN or TURN server on this machine.
    // There, and only there, its loopback addresses are the interfaces to gather on.
    const bool pinned = !config.local_addresses.empty();
    const auto local_addresses = pinned ? config.local_addresses : loopback_when_nothing_else();
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return common::make_error("webrtcbin has no ICE agent");
    if (pinned) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (!agent) return common::make_error("webrtcbin's ICE agent has no libnice agent");
    // The agent never restarts ICE, so a far side that stops answering must show as Failed rather
    // than as a connection that stays up for ever. libnice builds consent freshness in only when its
    // agent is made, and webrtcbin makes its agent without it; keepalives sent as binding requests,
    // which the far side has to answer, fail the connection once answers stop (libnice gives up 50 s
    // after the last one; a far side that has been reporting is taken for gone sooner, see
    // kSilenceLimit).
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    for (const auto& a : local_addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, a.c_str())) nice_agent_add_local_address(agent, &address);
    }
    g_object_unref(agent);
    state->signals.push_back(connect(webrtc, "on-ice-candidate", G_CALLBACK(pc_on_ice_candidate), state));
    state->signals.push_back(connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(pc_on_gathering), state));
    state->signals.push_back(connect(webrtc, "notify::connection-state", G_CALLBACK(pc_on_connection), state));
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return common::make_error("the pipeline did not start");
    state->silence_watch = watch_silence(state, state->loop->context());
    return common::ok();
  });
  auto built = co_await std::move(build_op);
  if (!built) co_return std::move(built).error();
  co_return PeerConnection(state);
}

void PeerConnection::on_local_candidate(CandidateHandler handler) const {
  std::lock_guard lock(state_->mutex);
  state_->candidate_handler = std::move(handler);
}
void PeerConnection::on_ice_gathering_state(GatheringHandler handler) const {
  std::lock_guard lock(state_->mutex);
  state_->gathering_handler = std::move(handler);
}
void PeerConnection::on_connection_state(ConnectionHandler handler) const {
  std::lock_guard lock(state_->mutex);
  state_->connection_handler = std::move(handler);
}

asio::awaitable<Result<VideoTrack>> PeerConnection::add_h264_track(VideoTrackOptions options) const {
  auto state = state_;
  if (state->closed.load()) co_return common::make_error("the peer connection is closed");
  auto track = std::make_shared<TrackState>();
  track->track_id = options.track_id;
  track->stream_id = options.stream_id;
  auto add_op = on_loop<Status>(state->loop, [state, track]() -> Status {
    {
      std::lock_guard lock(state->mutex);
      if (state->track) return common::make_error("the peer connection already has a video track");
    }
    if (auto built = track->build(state->pipeline, state->webrtc); !built) return built;
    std::lock_guard lock(state->mutex);
    state->track = track;
    return common::ok();
  });
  auto added = co_await std::move(add_op);
  if (!added) co_return std::move(added).error().context("adding the video track");
  co_return VideoTrack(track);
}

asio::awaitable<Result<DataChannel>> PeerConnection::create_data_channel(std::string label,
                                                                          DataChannelOptions options) const {
  auto state = state_;
  if (state->closed.load()) co_return common::make_error("the peer connection is closed");
  auto channel = std::make_shared<ChannelState>(label, state->executor);
  auto make_op = on_loop<Status>(state->loop, [state, channel, options]() -> Status {
    GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                           options.ordered ? TRUE : FALSE, nullptr);
    if (options.max_packet_lifetime)
      gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, int(*options.max_packet_lifetime), nullptr);
    if (options.max_retransmits)
      gst_structure_set(opts, "max-retransmits", G_TYPE_INT, int(*options.max_retransmits), nullptr);
    if (!options.protocol.empty()) gst_structure_set(opts, "protocol", G_TYPE_STRING, options.protocol.c_str(), nullptr);
    if (options.negotiated_id)
      gst_structure_set(opts, "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, int(*options.negotiated_id), nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(state->webrtc, "create-data-channel", channel->label.c_str(), opts, &ch);
    gst_structure_free(opts);
    if (!ch) return common::make_error("webrtcbin refused the data channel");
    std::lock_guard peer_lock(state->mutex);
    size_t index = state->channels.size();
    std::weak_ptr<PeerState> weak = state;
    channel->open_executor = state->strand;
    channel->gate = state->gate;
    channel->settle = [weak, index](bool opened) {
      if (auto pc = weak.lock()) pc->gate->post(pc->strand, [pc, index, opened] { pc->settle_open(index, opened); });
    };
    channel->attach(ch, state->webrtc);
    state->channels.push_back(channel);
    return common::ok();
  });
  auto made = co_await std::move(make_op);
  if (!made) co_return std::move(made).error();
  co_return DataChannel(channel);
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_offer() const {
  auto state = state_;
  if (state->closed.load()) co_return common::make_error("the peer connection is closed");
  std::string stream_id = "-", track_id = "-";
  {
    std::lock_guard lock(state->mutex);
    if (state->track) {
      stream_id = state->track->stream_id;
      track_id = state->track->track_id;
    }
  }
  auto offer_op = async_call<Result<SessionDescription>>(
      [state, stream_id, track_id](std::function<void(Result<SessionDescription>)> done) {
        GstPromise* promise = make_promise([done, stream_id, track_id](const GstStructure* reply) {
          if (!reply) return done(common::make_error("webrtcbin gave no offer"));
          if (auto e = reply_error(reply)) return done(common::make_error("{}", *e));
          GstWebRTCSessionDescription* offer = nullptr;
          gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
          if (!offer) return done(common::make_error("webrtcbin gave no offer"));
          gchar* text = gst_sdp_message_as_text(offer->sdp);
          std::string sdp = edit_offer(text ? text : "", kH264PayloadType, stream_id, track_id);
          g_free(text);
          gst_webrtc_session_description_free(offer);
          done(SessionDescription{"offer", std::move(sdp)});
        });
        g_signal_emit_by_name(state->webrtc, "create-offer", nullptr, promise);
        gst_promise_unref(promise);
      });
  auto offer = co_await std::move(offer_op);
  co_return offer;
}

namespace {

Result<GstWebRTCSessionDescription*> to_gst_description(const SessionDescription& d) {
  GstWebRTCSDPType type;
  if (d.type == "offer") type = GST_WEBRTC_SDP_TYPE_OFFER;
  else if (d.type == "answer") type = GST_WEBRTC_SDP_TYPE_ANSWER;
  else if (d.type == "pranswer") type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  else if (d.type == "rollback") type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
  else return common::make_error("unknown description type");
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg)
    return common::make_error("the SDP could not be read");
  if (gst_sdp_message_medias_len(msg) == 0 && type != GST_WEBRTC_SDP_TYPE_ROLLBACK) {
    gst_sdp_message_free(msg);
    return common::make_error("the SDP has no media section");
  }
  return gst_webrtc_session_description_new(type, msg);
}

asio::awaitable<Status> set_description(std::shared_ptr<PeerState> state, SessionDescription d, const char* signal) {
  if (state->closed.load()) co_return common::make_error("the peer connection is closed");
  auto desc = to_gst_description(d);
  if (!desc) co_return std::move(desc).error();
  GstWebRTCSessionDescription* gd = *desc;
  auto set_op = async_call<Status>([state, gd, signal](std::function<void(Status)> done) {
    GstPromise* promise = make_promise([done](const GstStructure* reply) {
      if (auto e = reply_error(reply)) return done(common::make_error("{}", *e));
      done(common::ok());
    });
    g_signal_emit_by_name(state->webrtc, signal, gd, promise);
    gst_promise_unref(promise);
  });
  auto result = co_await std::move(set_op);
  gst_webrtc_session_description_free(gd);
  if (result) {
    state->hook_rtcp();
    state->hook_transports();
  }
  co_return result;
}

}  // namespace

asio::awaitable<Status> PeerConnection::set_local_description(SessionDescription description) const {
  auto op = set_description(state_, std::move(description), "set-local-description");
  co_return co_await std::move(op);
}

asio::awaitable<Status> PeerConnection::set_remote_description(SessionDescription description) const {
  auto op = set_description(state_, std::move(description), "set-remote-description");
  co_return co_await std::move(op);
}

asio::awaitable<Status> PeerConnection::add_ice_candidate(IceCandidateInit candidate) const {
  if (state_->closed.load()) co_return common::make_error("the peer connection is closed");
  if (candidate.candidate.empty()) co_return common::ok();
  if (!parse_candidate(candidate.candidate)) co_return common::make_error("the candidate could not be read");
  std::string text = candidate.candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  // With max-bundle every candidate belongs to the first media line.
  guint mline = candidate.sdp_mline_index.value_or(0);
  g_signal_emit_by_name(state_->webrtc, "add-ice-candidate", mline, text.c_str());
  co_return common::ok();
}

PeerConnectionState PeerConnection::connection_state() const {
  if (state_->closed.load()) return PeerConnectionState::Closed;
  if (state_->lost.load()) return PeerConnectionState::Failed;
  GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(state_->webrtc, "connection-state", &st, nullptr);
  return map_connection_state(st);
}

asio::awaitable<Status> PeerConnection::close() const {
  auto state = state_;
  if (state->closed.exchange(true)) co_return common::ok();
  state->gate->shut();
  auto close_op = on_loop<Status>(state->loop, [state]() -> Status {
    PeerState::Teardown parts;
    {
      std::lock_guard lock(state->mutex);
      parts.signals = state->take_signals();
      parts.track = state->track;
    }
    parts.pipeline = std::exchange(state->pipeline, nullptr);
    parts.bus_watch = std::exchange(state->bus_watch, nullptr);
    parts.silence_watch = std::exchange(state->silence_watch, nullptr);
    if (PeerState::stop_pipeline(std::move(parts)) == GST_STATE_CHANGE_FAILURE)
      return common::make_error("the pipeline did not stop cleanly");
    return common::ok();
  });
  auto result = co_await std::move(close_op);
  // Every channel reports its close, then the connection its end; the handlers are let go.
  std::vector<std::shared_ptr<ChannelState>> channels;
  {
    std::lock_guard lock(state->mutex);
    channels.swap(state->channels);
  }
  for (auto& c : channels) asio::post(c->strand, [c] { c->deliver_close(); });
  auto final_op = async_call<bool>([state](std::function<void(bool)> done) {
    asio::post(state->strand, [state, done] {
      state->deliver_state(PeerConnectionState::Closed);
      std::lock_guard lock(state->mutex);
      state->candidate_handler = nullptr;
      state->gathering_handler = nullptr;
      state->connection_handler = nullptr;
      done(true);
    });
  });
  co_await std::move(final_op);
  co_return result;
}

int live_pipelines() { return g_live_pipelines.load(); }

Status ensure_gstreamer() { return detail::init_gstreamer(); }

}  // namespace webrtc
