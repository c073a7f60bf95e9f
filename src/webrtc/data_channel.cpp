#include "webrtc/data_channel_state.h"

#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "webrtc/gst_base.h"

namespace webrtc {

using common::Status;
using detail::gerror_text;
using detail::kTarget;
using detail::owner_of;

ChannelState::ChannelState(std::string l, asio::any_io_executor ex)
    : label(std::move(l)), executor(ex), strand(asio::make_strand(ex)) {
  auto [s, r] = common::make_channel<Incoming>();
  tx = std::move(s);
  rx = std::move(r);
}

ChannelState::~ChannelState() {
  if (channel) gst_object_unref(channel);
  if (webrtcbin) gst_object_unref(webrtcbin);
  if (discard) {
    if (GstPad* source = gst_pad_get_peer(discard)) {
      gst_pad_unlink(source, discard);
      gst_object_unref(source);
    }
    gst_object_unref(discard);
  }
}

std::vector<detail::SignalRef> ChannelState::take_signals() {
  std::lock_guard lock(mutex);
  return std::exchange(signals, {});
}

GstWebRTCDataChannel* ChannelState::ref_channel() {
  std::lock_guard lock(mutex);
  if (!channel || close_seen) return nullptr;
  return static_cast<GstWebRTCDataChannel*>(gst_object_ref(channel));
}

DataChannelState ChannelState::ready_state() {
  GstWebRTCDataChannel* ch = ref_channel();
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

std::uint64_t ChannelState::buffered_amount() {
  GstWebRTCDataChannel* ch = ref_channel();
  if (!ch) return 0;
  guint64 amount = 0;
  g_object_get(ch, "buffered-amount", &amount, nullptr);
  gst_object_unref(ch);
  return amount;
}

namespace {

// What one send returned, as our result; takes the error GStreamer handed over.
Status sent(gboolean ok, GError* error, const std::string& label) {
  if (ok) return common::ok();
  auto e = common::make_error("{}", gerror_text(error));
  if (error) g_error_free(error);
  return std::move(e).context(fmt::format("sending on data channel {}", label));
}

// The send queue's way down to webrtcbin; it holds the channel's state weakly, so the queue never
// keeps a closed channel alive.
struct GstSendStack final : SendStack {
  std::weak_ptr<ChannelState> channel;
  explicit GstSendStack(std::weak_ptr<ChannelState> c) : channel(std::move(c)) {}
  DataChannelState ready_state() override {
    auto s = channel.lock();
    return s ? s->ready_state() : DataChannelState::Closed;
  }
  std::uint64_t buffered_amount() override {
    auto s = channel.lock();
    return s ? s->buffered_amount() : 0;
  }
  Status send(const DataChannelMessage& message) override {
    auto s = channel.lock();
    if (!s) return common::make_error("the data channel is gone");
    return s->send_now(message);
  }
};

}  // namespace

Status ChannelState::send_now(const DataChannelMessage& message) {
  GstWebRTCDataChannel* ch = ref_channel();
  if (!ch) return common::make_error("data channel {} is closed", label);
  GError* error = nullptr;
  gboolean ok = FALSE;
  if (message.is_string) {
    std::string copy(message.text());
    ok = gst_webrtc_data_channel_send_string_full(ch, copy.c_str(), &error);
  } else {
    GBytes* bytes = g_bytes_new(message.data.data(), message.data.size());
    ok = gst_webrtc_data_channel_send_data_full(ch, bytes, &error);
    g_bytes_unref(bytes);
  }
  gst_object_unref(ch);
  return sent(ok, error, label);
}

namespace {

// Plain coroutine functions rather than capturing coroutine lambdas, which g++ 12 mishandles.
asio::awaitable<void> run_event_handler(std::string label, DataChannel::EventHandler handler) {
  try {
    auto op = handler();
    co_await std::move(op);
  } catch (const std::exception& e) {
    VCA_ERROR(kTarget, "data channel handler failed", {"label", label}, {"err", e.what()});
  }
}

}  // namespace

void ChannelState::spawn(asio::any_io_executor ex, DataChannel::EventHandler handler, std::string label) {
  asio::co_spawn(ex, run_event_handler(std::move(label), std::move(handler)), asio::detached);
}

void ChannelState::finish_close_if_idle() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex);
    if (!close_seen || close_finished || pump_running || close_running) return;
    close_finished = true;
    waiters.swap(close_waiters);
  }
  for (auto& wake : waiters) wake();
}

namespace {

asio::awaitable<void> run_close_handler(std::shared_ptr<ChannelState> self, DataChannel::EventHandler handler) {
  auto running = run_event_handler(self->label, std::move(handler));
  co_await std::move(running);
  {
    std::lock_guard lock(self->mutex);
    self->close_running = false;
  }
  self->finish_close_if_idle();
}

// Hands one message to the handler, or drops it once the close was seen or the bound was met.
asio::awaitable<void> hand_over(std::shared_ptr<ChannelState> self, ChannelState::Incoming incoming) {
  DataChannel::MessageHandler handler;
  bool paced = false;
  bool drop = false;
  {
    std::lock_guard lock(self->mutex);
    drop = self->close_seen || self->bound->overrun();
    if (drop) ++self->dropped;
    handler = self->message_handler;
    paced = self->pace == IncomingPace::RequestsWaitForAnswers ||
            (self->pace == IncomingPace::TextRequestsWaitForAnswers && incoming.message.is_string);
  }
  if (drop || !handler) co_return;
  const std::uint64_t answers_before = self->queue->pushed();
  try {
    auto op = handler(std::move(incoming.message));
    co_await std::move(op);
  } catch (const std::exception& e) {
    VCA_ERROR(kTarget, "data channel handler failed", {"label", self->label}, {"err", e.what()});
  }
  if (paced && self->queue->pushed() != answers_before) {
    auto taking = self->queue->drained();
    co_await std::move(taking);
  }
}

// How many messages that are already queued the pump hands over before it waits again (and so lets
// the executor run other work): a backlog is worked through without a round through the scheduler,
// and a wake-up, per message, so the further behind the pump is, the less each message costs.
constexpr int kHandOversPerWake = 256;

// The one place where every channel's incoming messages are handed over, one at a time, in arrival
// order, text and binary alike. A request whose handling queued an answer is done only once the send
// queue took that answer (RequestsWaitForAnswers; text only with TextRequestsWaitForAnswers): a far
// side that asks and never reads stops being answered, and what it sends meanwhile stays counted
// against the bound until it is handled. Once the
// close has been seen, whatever is still queued is dropped, and the close handler runs only after the
// message in hand was handled: the far side's input is never applied after its channel closed, and
// what the close handler undoes (held keys and buttons) stays undone.
asio::awaitable<void> pump_messages(std::shared_ptr<ChannelState> self) {
  for (;;) {
    auto [ec, incoming] = co_await self->rx.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !incoming) break;
    co_await hand_over(self, std::move(*incoming));
    for (int n = 1; n < kHandOversPerWake; ++n) {
      auto queued = self->rx.try_receive();
      if (!queued) break;
      co_await hand_over(self, std::move(*queued));
    }
  }
  DataChannel::EventHandler close;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(self->mutex);
    self->message_handler = nullptr;
    self->pump_running = false;
    dropped = self->dropped;
    close = std::move(self->close_after_pump);
    self->close_after_pump = nullptr;
    if (close) self->close_running = true;
  }
  if (dropped != 0)
    VCA_DEBUG(kTarget, "dropped what the far side sent and was not handled before the close", {"label", self->label},
              {"messages", dropped});
  if (close) co_await run_close_handler(self, std::move(close));
  else self->finish_close_if_idle();
}

}  // namespace

// On the strand from here on.
void ChannelState::deliver_open() {
  DataChannel::EventHandler handler;
  {
    std::lock_guard lock(mutex);
    if (close_seen) return;
    if (!open_seen) queue->opened();
    open_seen = true;
    if (!open_handler || open_delivered) return;
    open_delivered = true;
    handler = open_handler;
  }
  spawn(open_executor ? open_executor : executor, std::move(handler), label);
}

void ChannelState::deliver_close() {
  DataChannel::EventHandler handler;
  GstWebRTCDataChannel* release = nullptr;
  {
    std::lock_guard lock(mutex);
    close_seen = true;
    if (tx) tx.reset();  // the pump drops what is still queued, then ends
    release = std::exchange(channel, nullptr);
    if (close_handler && !close_delivered) {
      close_delivered = true;
      handler = std::move(close_handler);
      // The channel's handlers may hold the channel itself; letting them go breaks that cycle.
      open_handler = nullptr;
      close_handler = nullptr;
      if (!pump_started) message_handler = nullptr;
      if (pump_running) close_after_pump = std::exchange(handler, nullptr);
      else close_running = true;
    }
  }
  // Nothing more can be sent, and so nothing more can overrun.
  queue->close();
  bound->drop_handler();
  if (release) gst_object_unref(release);
  if (handler) asio::co_spawn(executor, run_close_handler(shared_from_this(), std::move(handler)), asio::detached);
  else finish_close_if_idle();
}

void ChannelState::start_pump() { asio::co_spawn(executor, pump_messages(shared_from_this()), asio::detached); }

void ChannelState::queue_message(DataChannelMessage message) {
  gate->run([&] {
    {
      std::lock_guard lock(mutex);
      if (!tx) return;
    }
    // Counted until the pump has handled it; past the bound it is dropped, and so is all that follows.
    HeldBytes held(bound, held_cost(message.data.size()));
    std::lock_guard lock(mutex);
    if (!tx) return;
    if (!held) {
      ++dropped;
      return;
    }
    tx.send(Incoming{std::move(message), std::move(held)});
  });
}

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
void channel_on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
  if (auto s = owner_of<ChannelState>(data)) s->gate->run([&] {
      if (s->queue) s->queue->wake();
    });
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

void channel_on_ready_state(GstWebRTCDataChannel* ch, GParamSpec*, gpointer data) {
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(ch, "ready-state", &st, nullptr);
  if (st != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) return;
  if (auto s = owner_of<ChannelState>(data)) s->take_stream_from_webrtcbin(ch);
}

// Where a closing channel's frames go once its stream was taken from sctpenc: a pad of no element, so
// that webrtcbin still counts them off its buffered amount (which its close waits for) and finds no
// sctpenc pad to release.
GstFlowReturn discard_buffer(GstPad*, GstObject*, GstBuffer* buffer) {
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}
gboolean discard_event(GstPad*, GstObject*, GstEvent* event) {
  gst_event_unref(event);
  return TRUE;
}
GstPad* divert_to_discard(GstPad* source) {
  GstPad* discard = gst_pad_new("discard", GST_PAD_SINK);
  gst_pad_set_chain_function(discard, discard_buffer);
  gst_pad_set_event_function(discard, discard_event);
  gst_pad_set_active(discard, TRUE);
  if (gst_pad_link_full(source, discard, GST_PAD_LINK_CHECK_NOTHING) != GST_PAD_LINK_OK) {
    gst_object_unref(discard);
    return nullptr;
  }
  return discard;
}

// A closing channel's sctpenc pad, released once sctpenc finished the message in hand.
struct StreamRelease {
  std::shared_ptr<detail::PostGate> gate;
  asio::any_io_executor executor;
  GstElement* sctpenc;
  GstPad* sink;
};

void release_stream(StreamRelease* r) {
  // Released on our executor, not inside sctpenc's streaming thread; the pipeline's teardown may have
  // released it already.
  std::shared_ptr<GstElement> sctpenc(static_cast<GstElement*>(gst_object_ref(r->sctpenc)), gst_object_unref);
  std::shared_ptr<GstPad> sink(static_cast<GstPad*>(gst_object_ref(r->sink)), gst_object_unref);
  r->gate->post(r->executor, [sctpenc, sink] {
    if (gst_object_has_as_parent(GST_OBJECT(sink.get()), GST_OBJECT(sctpenc.get())))
      gst_element_release_request_pad(sctpenc.get(), sink.get());
  });
}

GstPadProbeReturn on_stream_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
  release_stream(static_cast<StreamRelease*>(data));
  return GST_PAD_PROBE_REMOVE;
}

void free_stream_release(gpointer data) {
  auto* r = static_cast<StreamRelease*>(data);
  gst_object_unref(r->sink);
  gst_object_unref(r->sctpenc);
  delete r;
}

}  // namespace

// webrtcbin closes a channel's SCTP stream by releasing the channel's sctpenc pad as soon as the
// channel's buffered amount is 0. That only says sctpenc took the last message, not that the SCTP stack
// did: while the stack's send buffer is full (a viewer that does not read), sctpenc hands a message over
// piece by piece, and the release cuts it short. The association then waits for the rest of that message
// for good: every other channel's messages stay queued behind it, and a send on another stream fails
// (EINVAL), which webrtcbin answers by closing that channel too. So a closing channel's stream is taken
// from webrtcbin here, on webrtcbin's thread before it looks at the buffered amount: what webrtcbin still
// queues for it goes to a discarding pad instead of sctpenc (webrtcbin then finds no sctpenc pad to
// release), and the pad is released here once sctpenc finished the message in hand, which resets the
// stream once the stack sent what it holds for it.
void ChannelState::take_stream_from_webrtcbin(GstWebRTCDataChannel* ch) {
  {
    std::lock_guard lock(mutex);
    if (stream_taken || !webrtcbin) return;
    stream_taken = true;
  }
  gint id = -1;
  g_object_get(ch, "id", &id, nullptr);
  GstElement* sctpenc = id >= 0 ? detail::find_by_factory(webrtcbin, "sctpenc") : nullptr;
  if (!sctpenc) return;
  const std::string name = fmt::format("sink_{}", id);
  GstPad* sink = gst_element_get_static_pad(sctpenc, name.c_str());
  GstPad* source = sink ? gst_pad_get_peer(sink) : nullptr;
  if (!source) {
    if (sink) gst_object_unref(sink);
    gst_object_unref(sctpenc);
    return;
  }
  gst_pad_unlink(source, sink);
  GstPad* diverted = divert_to_discard(source);
  {
    std::lock_guard lock(mutex);
    discard = diverted;
  }
  if (!diverted) VCA_WARN(kTarget, "could not divert a closing data channel's frames", {"label", label});
  VCA_DEBUG(kTarget, "closing data channel: its stream is released once the message in hand is in the SCTP stack",
            {"label", label}, {"stream", id});
  // The source is busy until sctpenc took the whole message in hand (sctpenc's own pad does not count
  // as busy while it waits for room); what it pushes after that goes to the discarding pad.
  auto* release = new StreamRelease{gate, executor, sctpenc, sink};
  gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_IDLE, on_stream_idle, release, free_stream_release);
  gst_object_unref(source);
}

void ChannelState::attach(GstWebRTCDataChannel* ch, GstElement* bin) {
  std::lock_guard lock(mutex);
  channel = ch;
  webrtcbin = static_cast<GstElement*>(gst_object_ref(bin));
  auto self = shared_from_this();
  queue = std::make_shared<SendQueue>(label, executor, std::make_shared<GstSendStack>(self), bound);
  signals.push_back(detail::connect(ch, "on-open", G_CALLBACK(channel_on_open), self));
  signals.push_back(detail::connect(ch, "on-close", G_CALLBACK(channel_on_close), self));
  signals.push_back(detail::connect(ch, "on-error", G_CALLBACK(channel_on_error), self));
  signals.push_back(detail::connect(ch, "notify::ready-state", G_CALLBACK(channel_on_ready_state), self));
  // The send queue looks at the buffered amount again as soon as it falls to the mark.
  g_object_set(ch, "buffered-amount-low-threshold", static_cast<guint64>(kMaxBufferedAmount), nullptr);
  signals.push_back(
      detail::connect(ch, "on-buffered-amount-low", G_CALLBACK(channel_on_buffered_amount_low), self));
  signals.push_back(detail::connect(ch, "on-message-string", G_CALLBACK(channel_on_string), self));
  signals.push_back(detail::connect(ch, "on-message-data", G_CALLBACK(channel_on_data), self));
}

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

void DataChannel::on_message(MessageHandler handler, IncomingPace pace) const {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->message_handler = std::move(handler);
    state_->pace = pace;
    if (!state_->pump_started) state_->pump_started = state_->pump_running = start = true;
  }
  if (start) state_->start_pump();
}

void DataChannel::on_overrun(OverrunHandler handler) const {
  // Reported on the executor: the bound is met inside a GStreamer callback or a sender's call.
  state_->bound->on_overrun([ex = state_->executor, handler = std::move(handler)](std::uint64_t bytes) {
    asio::post(ex, [handler, bytes] { handler(bytes); });
  });
}

namespace {
asio::awaitable<bool> close_handled(std::shared_ptr<ChannelState> s) {
  return detail::async_call<bool>([s](std::function<void(bool)> done) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->close_finished) {
        s->close_waiters.push_back([done] { done(true); });
        return;
      }
    }
    done(true);
  });
}
}  // namespace

asio::awaitable<void> DataChannel::closed() const {
  auto waiting = close_handled(state_);
  co_await std::move(waiting);
}

DataChannelState DataChannel::ready_state() const { return state_->ready_state(); }

std::uint64_t DataChannel::buffered_amount() const { return state_->buffered_amount(); }

namespace {
DataChannelMessage outgoing(bool is_string, const std::uint8_t* data, std::size_t size) {
  DataChannelMessage message;
  message.is_string = is_string;
  message.data.assign(data, data + size);
  return message;
}
}  // namespace

Status DataChannel::send_text(std::string_view text) const {
  return state_->queue->push(outgoing(true, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) const {
  return state_->queue->push(outgoing(false, data.data(), data.size()));
}

asio::awaitable<Status> DataChannel::send_frame(std::span<const std::uint8_t> data) const {
  auto queue = state_->queue;
  auto sending = queue->send(outgoing(false, data.data(), data.size()));
  co_return co_await std::move(sending);
}

Status DataChannel::set_state(StateSlot slot, std::string text, std::function<void()> sent) const {
  return state_->queue->set_state(slot, std::move(text), std::move(sent));
}

Status DataChannel::set_state(StateSlot slot, std::string key, std::string text) const {
  return state_->queue->set_state(slot, std::move(key), std::move(text), {});
}

asio::awaitable<void> DataChannel::drained() const {
  auto queue = state_->queue;
  auto draining = queue->drained();
  co_await std::move(draining);
}

HeldBytes DataChannel::hold(std::uint64_t bytes) const { return HeldBytes(state_->bound, bytes); }

void DataChannel::widen_bound(std::uint64_t bytes) const { state_->bound->widen(bytes); }

void DataChannel::close() const {
  if (GstWebRTCDataChannel* ch = state_->ref_channel()) {
    gst_webrtc_data_channel_close(ch);
    gst_object_unref(ch);
  }
}

}  // namespace webrtc
