#include "webrtc/peer_connection.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include "common/channel.h"
#include "common/log.h"
#include "webrtc/gst_base.h"

namespace webrtc {

using common::Error;
using common::Result;
using common::Status;

namespace {

constexpr const char* kTarget = "velkarion_connect_agent::webrtc";
constexpr unsigned kH264PayloadType = 102;
constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

std::atomic<int> g_live_pipelines{0};

void pipeline_gone(gpointer, GObject*) { g_live_pipelines.fetch_sub(1); }

// Completes an awaiting coroutine from any thread, on the coroutine's own executor.
// Not a coroutine itself: GCC 12 mishandles by-value lambda parameters of coroutines.
template <typename T, typename Start>
asio::awaitable<T> async_call(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = std::make_shared<std::atomic<bool>>(false);
        start(std::function<void(T)>([h, ex, done](T value) {
          if (done->exchange(true)) return;
          asio::post(ex, [h, v = std::move(value)]() mutable { std::move(*h)(std::move(v)); });
        }));
      },
      asio::use_awaitable);
}

std::string gerror_text(GError* e) { return e && e->message ? e->message : "unknown failure"; }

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

// GStreamer signal handlers hold only a weak reference to our state.
template <typename Owner>
struct Box {
  std::weak_ptr<Owner> owner;
};
template <typename Owner>
void free_box(gpointer data, GClosure*) {
  delete static_cast<Box<Owner>*>(data);
}
template <typename Owner>
std::shared_ptr<Owner> owner_of(gpointer data) {
  return static_cast<Box<Owner>*>(data)->owner.lock();
}

struct SignalRef {
  gpointer instance;
  gulong id;
};

template <typename Owner>
SignalRef connect(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Owner>& owner) {
  gulong id = g_signal_connect_data(instance, signal, callback, new Box<Owner>{owner}, free_box<Owner>,
                                    static_cast<GConnectFlags>(0));
  return {instance, id};
}

void disconnect_all(std::vector<SignalRef>& signals) {
  for (auto& s : signals) {
    if (s.id != 0 && g_signal_handler_is_connected(s.instance, s.id)) g_signal_handler_disconnect(s.instance, s.id);
  }
  signals.clear();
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

gboolean on_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (is_error) gst_message_parse_error(message, &error, &debug);
    else gst_message_parse_warning(message, &error, &debug);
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
GSource* watch_bus(GstElement* pipeline, GMainContext* context) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  GSource* source = gst_bus_create_watch(bus);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(+[](GstBus* b, GstMessage* m, gpointer d) {
                          return on_bus_message(b, m, d);
                        }),
                        nullptr, nullptr);
  g_source_attach(source, context);
  gst_object_unref(bus);
  return source;
}

void drop_source(GSource* source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
}

}  // namespace

// ===================================================================== data channel

// Every post from a GStreamer thread passes the gate of its peer connection. close() shuts the gate,
// waiting for posts already under way, so no GStreamer thread (a late gathering or state signal, a
// message in flight) posts to the runtime after close() returned: the runtime may be gone by then.
struct PostGate {
  std::shared_mutex mutex;
  bool open = true;

  // Runs `f` only while the gate is open, and holds the gate open while it runs.
  template <typename F>
  void run(F&& f) {
    std::shared_lock lock(mutex);
    if (open) std::forward<F>(f)();
  }
  template <typename Executor, typename F>
  void post(const Executor& ex, F&& f) {
    run([&] { asio::post(ex, std::forward<F>(f)); });
  }
  void shut() {
    std::unique_lock lock(mutex);
    open = false;
  }
};

struct ChannelState : std::enable_shared_from_this<ChannelState> {
  std::string label;
  std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();  // the peer connection's, once made
  // Opens are reported in creation order (see PeerState::settle_open), which needs the peer.
  std::function<void(bool opened)> settle;
  // Open handlers start on the peer's strand, one after the other in creation order.
  asio::any_io_executor open_executor;
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;

  std::mutex mutex;
  GstWebRTCDataChannel* channel = nullptr;  // our reference; released once closed
  DataChannel::EventHandler open_handler;
  DataChannel::EventHandler close_handler;
  DataChannel::MessageHandler message_handler;
  bool open_seen = false, open_delivered = false;
  bool close_seen = false, close_delivered = false;
  bool pump_started = false;
  common::Sender<DataChannelMessage> tx;
  common::Receiver<DataChannelMessage> rx;
  std::vector<SignalRef> signals;

  ChannelState(std::string l, asio::any_io_executor ex)
      : label(std::move(l)), executor(ex), strand(asio::make_strand(ex)) {
    auto [s, r] = common::make_channel<DataChannelMessage>();
    tx = std::move(s);
    rx = std::move(r);
  }

  ~ChannelState() {
    if (channel) gst_object_unref(channel);
  }

  GstWebRTCDataChannel* ref_channel() {
    std::lock_guard lock(mutex);
    if (!channel || close_seen) return nullptr;
    return static_cast<GstWebRTCDataChannel*>(gst_object_ref(channel));
  }

  static void spawn(asio::any_io_executor ex, DataChannel::EventHandler handler, std::string label) {
    asio::co_spawn(
        ex,
        [handler = std::move(handler), label]() -> asio::awaitable<void> {
          try {
            auto op = handler();
            co_await std::move(op);
          } catch (const std::exception& e) {
            VCA_ERROR(kTarget, "data channel handler failed", {"label", label}, {"err", e.what()});
          }
        },
        asio::detached);
  }

  // On the strand from here on.
  void deliver_open() {
    DataChannel::EventHandler handler;
    {
      std::lock_guard lock(mutex);
      if (close_seen) return;
      open_seen = true;
      if (!open_handler || open_delivered) return;
      open_delivered = true;
      handler = open_handler;
    }
    spawn(open_executor ? open_executor : executor, std::move(handler), label);
  }

  void deliver_close() {
    DataChannel::EventHandler handler;
    GstWebRTCDataChannel* release = nullptr;
    {
      std::lock_guard lock(mutex);
      close_seen = true;
      if (tx) tx.reset();  // the message pump ends after the queued messages
      release = std::exchange(channel, nullptr);
      if (!close_handler || close_delivered) {
        if (release) gst_object_unref(release);
        return;
      }
      close_delivered = true;
      handler = std::move(close_handler);
      // The channel's handlers may hold the channel itself; letting them go breaks that cycle.
      open_handler = nullptr;
      close_handler = nullptr;
      if (!pump_started) message_handler = nullptr;
    }
    if (release) gst_object_unref(release);
    spawn(executor, std::move(handler), label);
  }

  void start_pump() {
    asio::co_spawn(
        executor,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, message] = co_await self->rx.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec || !message) break;
            DataChannel::MessageHandler handler;
            {
              std::lock_guard lock(self->mutex);
              handler = self->message_handler;
            }
            if (!handler) continue;
            try {
              auto op = handler(std::move(*message));
              co_await std::move(op);
            } catch (const std::exception& e) {
              VCA_ERROR(kTarget, "data channel handler failed", {"label", self->label}, {"err", e.what()});
            }
          }
          std::lock_guard lock(self->mutex);
          self->message_handler = nullptr;
        },
        asio::detached);
  }

  void queue_message(DataChannelMessage message) {
    gate->run([&] {
      std::lock_guard lock(mutex);
      if (tx) tx.send(std::move(message));
    });
  }
};

namespace {

void channel_on_open(GstWebRTCDataChannel*, gpointer data) {
  auto s = owner_of<ChannelState>(data);
  if (!s) return;
  if (s->settle) s->settle(true);
  else s->gate->post(s->strand, [s] { s->deliver_open(); });
}
void channel_on_close(GstWebRTCDataChannel*, gpointer data) {
  auto s = owner_of<ChannelState>(data);
  if (!s) return;
  if (s->settle) s->settle(false);  // a channel that never opened holds no later one back
  s->gate->post(s->strand, [s] { s->deliver_close(); });
}
void channel_on_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  if (auto s = owner_of<ChannelState>(data))
    VCA_DEBUG(kTarget, "data channel error", {"label", s->label}, {"err", gerror_text(error)});
}
void channel_on_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto s = owner_of<ChannelState>(data);
  if (!s) return;
  DataChannelMessage m;
  m.is_string = true;
  if (text) m.data.assign(text, text + std::strlen(text));
  s->queue_message(std::move(m));
}
void channel_on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto s = owner_of<ChannelState>(data);
  if (!s) return;
  DataChannelMessage m;
  if (bytes) {
    gsize size = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    if (p) m.data.assign(p, p + size);
  }
  s->queue_message(std::move(m));
}

}  // namespace

const std::string& DataChannel::label() const { return state_->label; }

namespace {
// Installs an open or close handler on the channel's strand; an event already seen is delivered at
// once, and nothing is installed once the close has been delivered.
void install_event_handler(const std::shared_ptr<ChannelState>& s, DataChannel::EventHandler handler,
                           DataChannel::EventHandler ChannelState::*slot, bool ChannelState::*seen_flag,
                           void (ChannelState::*deliver)()) {
  asio::post(s->strand, [s, slot, seen_flag, deliver, handler = std::move(handler)]() mutable {
    bool seen = false;
    {
      std::lock_guard lock(s->mutex);
      if (s->close_delivered) return;
      (*s).*slot = std::move(handler);
      seen = (*s).*seen_flag;
    }
    if (seen) ((*s).*deliver)();
  });
}
}  // namespace

void DataChannel::on_open(EventHandler handler) const {
  install_event_handler(state_, std::move(handler), &ChannelState::open_handler, &ChannelState::open_seen,
                        &ChannelState::deliver_open);
}

void DataChannel::on_close(EventHandler handler) const {
  install_event_handler(state_, std::move(handler), &ChannelState::close_handler, &ChannelState::close_seen,
                        &ChannelState::deliver_close);
}

void DataChannel::on_message(MessageHandler handler) const {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->message_handler = std::move(handler);
    if (!state_->pump_started) state_->pump_started = start = true;
  }
  if (start) state_->start_pump();
}

DataChannelState DataChannel::ready_state() const {
  GstWebRTCDataChannel* ch = state_->ref_channel();
  if (!ch) return DataChannelState::Closed;
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(ch, "ready-state", &st, nullptr);
  gst_object_unref(ch);
  switch (st) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::Closed;
    default: return DataChannelState::Connecting;
  }
}

std::uint64_t DataChannel::buffered_amount() const {
  GstWebRTCDataChannel* ch = state_->ref_channel();
  if (!ch) return 0;
  guint64 amount = 0;
  g_object_get(ch, "buffered-amount", &amount, nullptr);
  gst_object_unref(ch);
  return amount;
}

Status DataChannel::send_text(std::string_view text) const {
  GstWebRTCDataChannel* ch = state_->ref_channel();
  if (!ch) return common::make_error("data channel {} is closed", state_->label);
  std::string copy(text);
  GError* error = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_string_full(ch, copy.c_str(), &error);
  gst_object_unref(ch);
  if (!ok) {
    auto e = common::make_error("{}", gerror_text(error));
    if (error) g_error_free(error);
    return std::move(e).context(fmt::format("sending on data channel {}", state_->label));
  }
  return common::ok();
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) const {
  GstWebRTCDataChannel* ch = state_->ref_channel();
  if (!ch) return common::make_error("data channel {} is closed", state_->label);
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(ch, bytes, &error);
  g_bytes_unref(bytes);
  gst_object_unref(ch);
  if (!ok) {
    auto e = common::make_error("{}", gerror_text(error));
    if (error) g_error_free(error);
    return std::move(e).context(fmt::format("sending on data channel {}", state_->label));
  }
  return common::ok();
}

void DataChannel::close() const {
  if (GstWebRTCDataChannel* ch = state_->ref_channel()) {
    gst_webrtc_data_channel_close(ch);
    gst_object_unref(ch);
  }
}

// ===================================================================== video track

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
  common::Sender<std::vector<RtcpFeedback>> rtcp_tx;
  common::Receiver<std::vector<RtcpFeedback>> rtcp_rx;

  TrackState() {
    auto [s, r] = common::make_channel<std::vector<RtcpFeedback>>();
    rtcp_tx = std::move(s);
    rtcp_rx = std::move(r);
  }
  ~TrackState() {
    if (appsrc) gst_object_unref(appsrc);
  }
  void stop() {
    GstElement* release = nullptr;
    {
      std::lock_guard lock(mutex);
      release = std::exchange(appsrc, nullptr);
      rtcp_tx.reset();
      held.clear();
    }
    if (release) gst_object_unref(release);
  }

  // Marks the media connection up and sends what was held for it, stamped so that the newest ends now.
  void on_connected() {
    std::lock_guard lock(mutex);
    if (connected.exchange(true) || !appsrc) return;
    GstClockTime total = 0;
    for (const auto& [au, duration] : held) total += duration;
    GstClockTime end = running_time();
    GstClockTime pts = end > total ? end - total : 0;
    for (auto& [au, duration] : held) {
      push(au, pts, duration);
      pts += duration;
    }
    held.clear();
    held_bytes = 0;
  }

  // Call with the mutex held.
  void hold(std::span<const std::uint8_t> au, GstClockTime duration) {
    constexpr size_t kMaxHeldBytes = 1 << 20;
    if (is_keyframe(au)) {
      held.clear();
      held_bytes = 0;
    } else if (held.empty()) {
      return;  // nothing decodable to build on
    }
    held_bytes += au.size();
    if (held_bytes > kMaxHeldBytes) {
      held.clear();
      held_bytes = 0;
      return;
    }
    held.emplace_back(std::vector<std::uint8_t>(au.begin(), au.end()), duration);
  }

  // The pipeline's running time now: samples are live captures. Call with the mutex held.
  GstClockTime running_time() const {
    GstClockTime t = 0;
    if (GstClock* clock = gst_element_get_clock(appsrc)) {
      GstClockTime now = gst_clock_get_time(clock);
      GstClockTime base = gst_element_get_base_time(appsrc);
      t = now > base ? now - base : 0;
      gst_object_unref(clock);
    }
    return t;
  }

  // Call with the mutex held and appsrc present.
  GstFlowReturn push(std::span<const std::uint8_t> au, GstClockTime pts, GstClockTime duration) const {
    GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  }

  // Whether an Annex-B access unit holds an IDR slice.
  static bool is_keyframe(std::span<const std::uint8_t> au) {
    for (size_t i = 0; i + 3 < au.size(); ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
    return false;
  }
};

Status VideoTrack::write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->appsrc) return common::make_error("the video track is closed");
  const auto length = static_cast<GstClockTime>(duration.count());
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
  auto [ec, batch] = co_await state_->rtcp_rx.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::make_error("reading RTCP: {}", ec.message());
  if (!batch) co_return common::make_error("the RTP sender has stopped");
  co_return std::move(*batch);
}

namespace {
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto track = owner_of<TrackState>(data);
  if (!track || !buffer) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  auto batch = parse_rtcp(std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (batch.empty()) return;
  std::lock_guard lock(track->mutex);
  if (track->rtcp_tx) track->rtcp_tx.send(std::move(batch));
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
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "nicesrc") != 0) return;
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
  PeerConnectionState state = PeerConnectionState::New;  // on the strand
  // Open order: webrtcbin opens each channel on a streaming thread of its own, so opens arrive in any
  // order; they are handed on in the order the channels were created. On the strand.
  std::vector<int> open_status;  // per channel in creation order: 0 pending, 1 opened, 2 never will
  size_t next_open = 0;
  bool end_of_candidates_sent = false;                      // on the strand

  PeerState(asio::any_io_executor ex) : executor(ex), strand(asio::make_strand(ex)) {}

  ~PeerState() {
    // The last holder may be a GStreamer thread (a signal handler's brief reference), so every
    // GStreamer call goes to the loop thread. Released without close, the pipeline still goes there and
    // every channel ends.
    GstElement* p = pipeline;
    GstElement* w = webrtc;
    GSource* watch = bus_watch;
    GSource* silence = silence_watch;
    auto signals_copy = signals;
    if (p || w) {
      loop->invoke([p, w, watch, silence, signals_copy]() mutable {
        drop_source(silence);
        disconnect_all(signals_copy);
        if (p) {
          gst_element_set_state(p, GST_STATE_NULL);
          drop_source(watch);
          gst_object_unref(p);
        }
        if (w) gst_object_unref(w);
      });
    }
    for (auto& c : channels) asio::post(c->strand, [c] { c->deliver_close(); });
    if (track) track->stop();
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
    auto sig = connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), t);
    {
      std::lock_guard lock(mutex);
      signals.push_back(sig);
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
  std::shared_ptr<TrackState> track;
  {
    std::lock_guard lock(s->mutex);
    track = s->track;
  }
  if (track && mapped == PeerConnectionState::Connected) track->on_connected();
  s->gate->post(s->strand, [s, mapped] { s->deliver_state(mapped); });
}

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
    loop->invoke([job, done] { done(job()); });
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
    state->bus_watch = watch_bus(pipeline, state->loop->context());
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
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* setter = gst_element_factory_make("capssetter", nullptr);
    if (!src || !pay || !setter) return common::make_error("the H.264 sender elements could not be made");
    GstCaps* src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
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
    gst_bin_add_many(GST_BIN(state->pipeline), src, pay, setter, nullptr);
    if (!gst_element_link_many(src, pay, setter, nullptr)) return common::make_error("linking the H.264 sender");

    GstPad* sink = gst_element_request_pad_simple(state->webrtc, "sink_%u");
    if (!sink) return common::make_error("webrtcbin gave no sink pad");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
      g_object_set(sink, "msid", track->stream_id.c_str(), nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (!transceiver) {
      gst_object_unref(sink);
      return common::make_error("webrtcbin gave no transceiver");
    }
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
    gst_element_sync_state_with_parent(setter);
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    track->appsrc = static_cast<GstElement*>(gst_object_ref(src));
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
    {
      std::lock_guard lock(channel->mutex);
      channel->channel = ch;  // the reference the signal returned
      channel->signals.push_back(connect(ch, "on-open", G_CALLBACK(channel_on_open), channel));
      channel->signals.push_back(connect(ch, "on-close", G_CALLBACK(channel_on_close), channel));
      channel->signals.push_back(connect(ch, "on-error", G_CALLBACK(channel_on_error), channel));
      channel->signals.push_back(connect(ch, "on-message-string", G_CALLBACK(channel_on_string), channel));
      channel->signals.push_back(connect(ch, "on-message-data", G_CALLBACK(channel_on_data), channel));
    }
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
  if (result) state->hook_rtcp();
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
    std::vector<SignalRef> signals;
    std::vector<std::shared_ptr<ChannelState>> channels;
    {
      std::lock_guard lock(state->mutex);
      signals.swap(state->signals);
      channels = state->channels;
    }
    drop_source(std::exchange(state->silence_watch, nullptr));
    disconnect_all(signals);
    for (auto& c : channels) {
      std::vector<SignalRef> cs;
      {
        std::lock_guard lock(c->mutex);
        cs.swap(c->signals);
      }
      disconnect_all(cs);
    }
    GstStateChangeReturn ret = gst_element_set_state(state->pipeline, GST_STATE_NULL);
    drop_source(std::exchange(state->bus_watch, nullptr));
    if (state->track) state->track->stop();
    gst_object_unref(state->pipeline);
    state->pipeline = nullptr;
    if (ret == GST_STATE_CHANGE_FAILURE) return common::make_error("the pipeline did not stop cleanly");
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
