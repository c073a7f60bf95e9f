#include "session/session.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/runtime.h"
#include "config/credentials.h"
#include "session/control_channel.h"
#include "session/local_addresses.h"
#include "session/quality.h"
#include "session/unattended_change.h"
#include "session/video_pump_timing.h"
#include "unattended/password.h"

namespace session {
namespace {

namespace asio = boost::asio;
using common::json::Json;
using namespace std::chrono_literals;

ChannelState channel_state(const webrtc::DataChannel& channel) {
  switch (channel.ready_state()) {
    case webrtc::DataChannelState::Connecting: return ChannelState::Connecting;
    case webrtc::DataChannelState::Open: return ChannelState::Open;
    case webrtc::DataChannelState::Closing: return ChannelState::Closing;
    case webrtc::DataChannelState::Closed: return ChannelState::Closed;
  }
  return ChannelState::NotSetUp;
}

ReadChannelState state_reader(webrtc::DataChannel channel) {
  return [channel] { return channel_state(channel); };
}

SendText text_sender(webrtc::DataChannel channel) {
  return [channel](std::string text) { return channel.send_text(text); };
}

// One slot of current state in the channel's send queue.
SendState state_sender(webrtc::DataChannel channel, webrtc::StateSlot slot) {
  return [channel, slot](std::string text, std::function<void()> sent) {
    return channel.set_state(slot, std::move(text), std::move(sent));
  };
}

SendText state_text_sender(webrtc::DataChannel channel, webrtc::StateSlot slot) {
  return [channel, slot](std::string text) { return channel.set_state(slot, std::move(text)); };
}

// ---- tasks ----

asio::awaitable<void> pump_video(common::Receiver<encoder::EncodedFrame> frames, webrtc::VideoTrack track) {
  VideoPumpTiming timing;
  for (;;) {
    auto [ec, frame] = co_await frames.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !frame) break;
    auto duration = timing.on_frame();
    if (timing.after_write(track.write_sample(frame->data, duration)) == VideoPumpTiming::Next::Stop) break;
  }
  timing.finished();
}

asio::awaitable<void> forward_cursor(webrtc::DataChannel control, common::Receiver<PointerUpdate> pointer) {
  PointerForwarder forwarder(state_reader(control), state_sender(control, webrtc::StateSlot::Pointer));
  bool forwarding = true;
  while (forwarding) {
    auto [ec, update] = co_await pointer.async_receive(asio::as_tuple(asio::use_awaitable));
    forwarding = !ec && update && forwarder.on_update(std::move(*update));
  }
  forwarder.finish();
}

// A tier change's chat line is state as well: the newest waits until the window has shown the one
// before, so a viewer whose bandwidth reports swing back and forth costs one waiting line, not one per
// change. Ends when the RTCP reader (the writer) or the window (the notices) has gone.
asio::awaitable<void> forward_tier_lines(common::WatchReceiver<std::optional<std::string>> lines, ChatNotices notices) {
  for (;;) {
    auto [ec, changed] = co_await lines.async_changed(asio::as_tuple(asio::use_awaitable));
    if (ec || !changed) co_return;
    std::optional<std::string> line = lines.take();
    if (!line) continue;
    auto [shown_tx, shown_rx] = common::make_channel<bool>();
    if (!notices.send(common::WindowLine(std::move(*line), [shown = std::move(shown_tx)] { (void)shown.send(true); })))
      co_return;
    // Done once shown, or once the line was dropped unshown (its callback, the only sender, is gone).
    auto [shown_ec, shown] = co_await shown_rx.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)shown_ec;
    (void)shown;
  }
}

RtcpFeedback::Kind feedback_kind(webrtc::RtcpFeedback::Kind kind) {
  switch (kind) {
    case webrtc::RtcpFeedback::Kind::PictureLoss: return RtcpFeedback::Kind::PictureLoss;
    case webrtc::RtcpFeedback::Kind::FullIntraRequest: return RtcpFeedback::Kind::FullIntraRequest;
    case webrtc::RtcpFeedback::Kind::Remb: return RtcpFeedback::Kind::Remb;
    case webrtc::RtcpFeedback::Kind::ReceiverReport: return RtcpFeedback::Kind::ReceiverReport;
    case webrtc::RtcpFeedback::Kind::Other: return RtcpFeedback::Kind::Other;
  }
  return RtcpFeedback::Kind::Other;
}

asio::awaitable<void> read_rtcp(webrtc::RtcpFeedbackSource source, CaptureCommandSender commands,
                                std::shared_ptr<ManualQuality> manual, webrtc::DataChannel control,
                                ChatNotices notices) {
  auto executor = co_await asio::this_coro::executor;
  auto [line_tx, line_rx] = common::make_watch<std::optional<std::string>>(std::nullopt);
  asio::co_spawn(executor, forward_tier_lines(std::move(line_rx), std::move(notices)), asio::detached);
  auto latest_line = std::make_shared<common::WatchSender<std::optional<std::string>>>(std::move(line_tx));
  QualityController quality(std::move(manual),
                            {std::move(commands), state_text_sender(control, webrtc::StateSlot::Quality),
                             [latest_line](std::string line) { latest_line->send(std::move(line)); }});
  for (;;) {
    auto reading = source.read();
    auto batch = co_await std::move(reading);
    if (!batch) {
      quality.on_read_failed();
      co_return;
    }
    std::vector<RtcpFeedback> items;
    items.reserve(batch->size());
    for (const auto& f : *batch) items.push_back({feedback_kind(f.kind), f.remb_bitrate});
    quality.on_packet(items);
  }
}

// ---- control callbacks (plain coroutine functions: g++ 12 mishandles capturing coroutine lambdas) ----

asio::awaitable<void> control_opened(CaptureCommandSender commands) {
  on_control_open(std::move(commands));
  co_return;
}

asio::awaitable<void> control_closed(std::shared_ptr<InjectorSlot> slot) {
  on_control_close(*slot);
  co_return;
}

// One "ua" request waiting its turn beside the control channel; its message counts against the
// channel's bound until its answer was taken. The password is wiped when the request goes.
struct UnattendedJob {
  std::optional<std::string> password;
  webrtc::HeldBytes held;
  UnattendedJob(std::optional<std::string> p, webrtc::HeldBytes h) : password(std::move(p)), held(std::move(h)) {}
  UnattendedJob(UnattendedJob&&) noexcept = default;
  UnattendedJob& operator=(UnattendedJob&&) noexcept = default;
  ~UnattendedJob() {
    if (password) wipe(*password);
  }
};

// The "ua" requests, one at a time, in order, beside the channel's input: each runs (hash and save on
// the blocking pool) and is done once its "ua_result" was taken by the send queue, so a viewer that
// does not read gets one answer waiting and its further requests wait their turn, counted.
// Once the session has ended the requests still waiting are dropped with their passwords: nothing a
// viewer asked for changes the machine after its session.
asio::awaitable<void> run_unattended_requests(common::Receiver<UnattendedJob> jobs, ChangeUnattended change,
                                              webrtc::DataChannel control, std::shared_ptr<std::atomic<bool>> ended) {
  for (;;) {
    auto [ec, job] = co_await jobs.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !job || ended->load()) co_return;
    auto changing = change(std::move(job->password));
    co_await std::move(changing);
    auto taking = control.drained();
    co_await std::move(taking);
  }
}

QueueUnattended unattended_queue(asio::any_io_executor executor, webrtc::DataChannel control,
                                 ChangeUnattended change, std::shared_ptr<std::atomic<bool>> ended) {
  auto [jobs_tx, jobs_rx] = common::make_channel<UnattendedJob>();
  asio::co_spawn(executor, run_unattended_requests(std::move(jobs_rx), std::move(change), control, std::move(ended)),
                 asio::detached);
  return [control, jobs = std::move(jobs_tx)](std::optional<std::string> password, std::size_t bytes) {
    webrtc::HeldBytes held = control.hold(webrtc::held_cost(bytes));
    // Past the bound the session is ending: the request is dropped with its password.
    if (!held) return;
    (void)jobs.send(UnattendedJob(std::move(password), std::move(held)));
  };
}

UnattendedSeams unattended_seams(config::SharedHeldCredentials credentials, webrtc::DataChannel control,
                                 std::shared_ptr<std::atomic<bool>> ended) {
  // Through the held copy, so admission and the shown state follow at once.
  UnattendedSeams seams;
  seams.session_ended = [ended = std::move(ended)] { return ended->load(); };
  seams.registered = [credentials] { return credentials && credentials->current().has_value(); };
  seams.change_hash = [credentials](const std::function<void(std::optional<std::string>&)>& change)
      -> std::optional<common::Status> {
    if (!credentials) return std::nullopt;
    return credentials->update([&change](config::Credentials& record) { change(record.unattended_hash); });
  };
  seams.hash_password = [](const std::string& password) -> common::Result<std::string> {
    if (auto valid = unattended::validate_password(password); !valid) return std::move(valid).error();
    return unattended::hash_password(password);
  };
  seams.send_control = text_sender(std::move(control));
  return seams;
}

// ---- peer-connection callbacks ----

void send_ice_candidate(const std::string& session_id, const signaling::SignalingSender& sender,
                        std::optional<webrtc::LocalCandidate> candidate) {
  // The end of gathering is not signalled.
  if (!candidate) return;
  auto payload = signaling::encode_signal_payload(signaling::local_candidate(candidate->candidate));
  // A candidate that cannot be queued (the connection task has gone) is lost without notice.
  (void)signaling::send_signal(sender, {session_id, std::move(payload)});
}

// ---- the capture thread ----

asio::awaitable<void> join_capture_thread(CaptureThread thread) {
  if (!thread.joinable()) co_return;
  auto held = std::make_shared<CaptureThread>(std::move(thread));
  auto job = [held] {
    try {
      held->join();
    } catch (const std::system_error&) {
      // A join that fails changes nothing for the session's end.
    }
  };
  co_await common::run_blocking(std::move(job));
}

// ---- the session ----

class Session final : public PeerSession {
 public:
  Session(std::string id, webrtc::PeerConnection pc, webrtc::DataChannel control, CaptureCommandSender commands,
          CaptureThread thread, std::shared_ptr<std::atomic<bool>> ended)
      : id_(std::move(id)), pc_(std::move(pc)), control_(std::move(control)), commands_(std::move(commands)),
        thread_(std::move(thread)), ended_(std::move(ended)) {}

  const std::string& session_id() const override { return id_; }

  asio::awaitable<common::Status> apply_signal(const Json& payload) override {
    if (payload.is_object()) {
      if (auto it = payload.find("description"); it != payload.end()) {
        auto decoded = signaling::decode_session_description(*it);
        if (!decoded) co_return std::move(decoded).error().context("decoding the viewer's session description");
        auto setting = pc_.set_remote_description({decoded->type, decoded->sdp});
        auto set = co_await std::move(setting);
        if (!set) co_return std::move(set).error().context("set_remote_description");
        co_return common::ok();
      }
      if (auto it = payload.find("candidate"); it != payload.end()) {
        auto decoded = signaling::decode_ice_candidate(*it);
        if (!decoded) co_return std::move(decoded).error().context("decoding an ICE candidate");
        auto adding = pc_.add_ice_candidate({decoded->candidate, decoded->sdp_mid, decoded->sdp_mline_index});
        auto added = co_await std::move(adding);
        if (!added)
          VCA_DEBUG(kLogTarget, "ignoring an ICE candidate that could not be applied yet", {"err", added.error()});
        co_return common::ok();
      }
    }
    VCA_DEBUG(kLogTarget, "ignoring an unrecognised signal payload",
              {"payload", payload.dump(-1, ' ', false, Json::error_handler_t::replace)});
    co_return common::ok();
  }

  asio::awaitable<void> close() override {
    ended_->store(true);
    // The capture thread may have gone already: then Stop is simply lost.
    (void)commands_.send(Stop{});
    auto closing = pc_.close();
    auto closed = co_await std::move(closing);
    if (!closed) VCA_DEBUG(kLogTarget, "peer connection close", {"err", closed.error()});
    // The session has ended only once the viewer's input still queued was dropped and the keys and
    // buttons it held were released, after the last input that was applied.
    auto releasing = control_.closed();
    co_await std::move(releasing);
    auto joining = join_capture_thread(std::move(thread_));
    co_await std::move(joining);
    VCA_INFO(kLogTarget, "session closed", {"session", id_});
    commands_.reset();
    control_ = {};
    pc_ = {};
  }

 private:
  std::string id_;
  webrtc::PeerConnection pc_;
  webrtc::DataChannel control_;
  CaptureCommandSender commands_;
  CaptureThread thread_;
  // Set at the start of the close: what the session's requests do after that changes nothing.
  std::shared_ptr<std::atomic<bool>> ended_;
};

// What a start has built so far, torn down as close does when a later step fails.
struct Partial {
  webrtc::PeerConnection pc;
  CaptureCommandSender commands;
  CaptureThread thread;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> tear_down(Partial partial) {
  partial.ended->store(true);
  if (partial.commands) (void)partial.commands.send(Stop{});
  if (partial.pc) {
    auto closing = partial.pc.close();
    auto closed = co_await std::move(closing);
    if (!closed) VCA_DEBUG(kLogTarget, "peer connection close", {"err", closed.error()});
  }
  auto joining = join_capture_thread(std::move(partial.thread));
  co_await std::move(joining);
}

asio::awaitable<common::Result<webrtc::DataChannel>> default_create_channel(webrtc::PeerConnection pc,
                                                                            std::string label) {
  auto creating = pc.create_data_channel(std::move(label));
  co_return co_await std::move(creating);
}

asio::awaitable<common::Result<std::unique_ptr<PeerSession>>> start_steps(StartRequest request, StartOptions options,
                                                                          Partial& partial) {
  auto executor = co_await asio::this_coro::executor;
  const std::string& id = request.session_id;
  if (!options.create_channel) options.create_channel = default_create_channel;

  // The peer connection: the agent's ICE servers unchanged, max-bundle; the adapter's H.264 engine.
  webrtc::Configuration config;
  for (const auto& s : request.ice_servers) config.ice_servers.push_back({s.urls, s.username, s.credential});
  config.local_addresses = options.local_addresses;
  if (config.local_addresses.empty()) config.local_addresses = host_addresses();
  auto creating = webrtc::PeerConnection::create(executor, std::move(config));
  auto created = co_await std::move(creating);
  if (!created) co_return std::move(created).error().context("creating the peer connection");
  partial.pc = *created;
  webrtc::PeerConnection pc = *created;

  // The track before any data channel, so that video is the offer's first section.
  auto adding = pc.add_h264_track({"video", "velkarion-screen"});
  auto added = co_await std::move(adding);
  if (!added) co_return std::move(added).error().context("adding the video track");
  webrtc::VideoTrack track = *added;

  auto [commands_tx, commands_rx] = make_capture_commands();
  auto [frames_tx, frames_rx] = common::make_channel<encoder::EncodedFrame>();
  auto [region_tx, region_rx] = common::make_watch<std::optional<capture::CaptureRegion>>(std::nullopt);
  auto [lists_tx, lists_rx] = common::make_watch<std::optional<DisplayList>>(std::nullopt);
  auto [pointer_tx, pointer_rx] = common::make_channel<PointerUpdate>();
  auto injector = std::make_shared<InjectorSlot>();
  auto manual_quality = std::make_shared<ManualQuality>();
  partial.commands = commands_tx;

  partial.thread = start_capture_thread(options.capture, CaptureThreadEnds{std::move(frames_tx), std::move(commands_rx),
                                                                          std::move(region_tx), std::move(lists_tx),
                                                                          std::move(pointer_tx)});

  auto [notices_tx, notices_rx] = common::make_channel<common::WindowLine>();
  auto post = [&notices = notices_tx](const char* line) { (void)notices.send(line); };

  asio::co_spawn(executor, pump_video(std::move(frames_rx), track), asio::detached);

  auto make = [&](const char* label) { return options.create_channel(pc, label); };
  auto end_on_overrun = [&](const webrtc::DataChannel& channel) {
    channel.on_overrun([id, end_session = request.end_session, label = channel.label()](std::uint64_t bytes) {
      on_overrun(id, end_session, label, bytes);
    });
  };

  auto making_control = make("control");
  auto control = co_await std::move(making_control);
  if (!control) co_return std::move(control).error().context("creating the control channel");
  end_on_overrun(*control);
  {
    ControlContext context;
    context.injector = injector;
    context.commands = commands_tx;
    // Empty until the capture thread has opened the desktop: input before that is dropped.
    context.capture_region = [regions = region_rx] { return regions.value(); };
    context.manual_quality = manual_quality;
    context.queue_unattended =
        unattended_queue(executor, *control,
                         unattended_changer(unattended_seams(request.credentials, *control, partial.ended)),
                         partial.ended);
    auto open_commands = commands_tx;
    control->on_open([open_commands] { return control_opened(open_commands); });
    control->on_close([injector] { return control_closed(injector); });
    // Input is taken as it arrives: what waits in the send queue is our own pointer images and state,
    // which must never hold a click back.
    control->on_message(
        [context](webrtc::DataChannelMessage message) {
          return handle_control_message(context, std::string(message.text()));
        },
        webrtc::IncomingPace::AsTheyArrive);
  }
  post("Remote control active");
  asio::co_spawn(executor, read_rtcp(track.rtcp_feedback(), commands_tx, manual_quality, *control, notices_tx),
                 asio::detached);
  asio::co_spawn(executor, follow_capture_region(std::move(region_rx), injector), asio::detached);
  asio::co_spawn(executor,
                 send_display_lists(std::move(lists_rx), state_reader(*control),
                                    state_text_sender(*control, webrtc::StateSlot::DisplayList)),
                 asio::detached);

  auto making_diagnostics = make("diagnostics");
  auto diagnostics = co_await std::move(making_diagnostics);
  if (!diagnostics) co_return std::move(diagnostics).error().context("creating the diagnostics channel");
  end_on_overrun(*diagnostics);
  if (options.services.install_diagnostics) options.services.install_diagnostics(*diagnostics);
  post("Diagnostics available");

  auto making_transfer = make("transfer");
  auto transfer = co_await std::move(making_transfer);
  if (!transfer) co_return std::move(transfer).error().context("creating the transfer channel");
  end_on_overrun(*transfer);
  if (options.services.start_transfer) options.services.start_transfer(*transfer);
  post("File transfer available");

  auto making_clipboard = make("clipboard");
  auto clipboard = co_await std::move(making_clipboard);
  if (!clipboard) co_return std::move(clipboard).error().context("creating the clipboard channel");
  end_on_overrun(*clipboard);
  if (options.services.start_clipboard) options.services.start_clipboard(*clipboard);
  post("Clipboard sharing active");

  auto making_remediate = make("remediate");
  auto remediate = co_await std::move(making_remediate);
  if (!remediate) co_return std::move(remediate).error().context("creating the remediation channel");
  end_on_overrun(*remediate);
  if (options.services.start_remediation) options.services.start_remediation(*remediate, notices_tx);
  post("Repairs available");

  auto making_chat = make("chat");
  auto chat = co_await std::move(making_chat);
  if (!chat) co_return std::move(chat).error().context("creating the chat channel");
  end_on_overrun(*chat);
  post("Chat available");
  if (options.services.open_chat_window)
    options.services.open_chat_window(*chat, request.viewer_name, request.end_session, std::move(notices_rx));
  else
    notices_rx = {};

  asio::co_spawn(executor, forward_cursor(*control, std::move(pointer_rx)), asio::detached);

  pc.on_local_candidate([id, sender = request.signaling](std::optional<webrtc::LocalCandidate> candidate) {
    send_ice_candidate(id, sender, std::move(candidate));
  });
  pc.on_connection_state([id, end_session = request.end_session](webrtc::PeerConnectionState state) {
    on_connection_state(id, end_session, state);
  });

  auto offering = pc.create_offer();
  auto offer = co_await std::move(offering);
  if (!offer) co_return std::move(offer).error().context("create_offer");
  auto setting = pc.set_local_description(*offer);
  auto set = co_await std::move(setting);
  if (!set) co_return std::move(set).error().context("set_local_description");
  auto payload = signaling::encode_signal_payload(signaling::SessionDescription{offer->sdp, "offer"});
  if (auto sent = signaling::send_signal(request.signaling, {id, std::move(payload)}); !sent)
    co_return std::move(sent).error();

  std::unique_ptr<PeerSession> session = std::make_unique<Session>(
      id, std::move(partial.pc), *control, std::move(partial.commands), std::move(partial.thread), partial.ended);
  co_return session;
}

}  // namespace

void on_connection_state(const std::string& session_id, const EndSessionSender& end_session,
                         webrtc::PeerConnectionState state) {
  switch (state) {
    case webrtc::PeerConnectionState::Connected:
      VCA_INFO(kLogTarget, "media connected", {"session", session_id});
      return;
    case webrtc::PeerConnectionState::Failed:
      VCA_WARN(kLogTarget, "media connection failed; a TURN relay is usually what is missing", {"session", session_id});
      break;
    default:
      VCA_DEBUG(kLogTarget, "media state", {"session", session_id}, {"other", std::string(webrtc::to_string(state))});
      // Disconnected can still recover by itself.
      if (state != webrtc::PeerConnectionState::Closed) return;
      break;
  }
  (void)end_session.send(EndSessionRequest{session_id, "media connection lost"});
}

void on_overrun(const std::string& session_id, const EndSessionSender& end_session, const std::string& label,
                std::uint64_t bytes) {
  VCA_WARN(kLogTarget, "the viewer sends more than it reads; ending the session", {"label", label}, {"bytes", bytes});
  (void)end_session.send(EndSessionRequest{session_id, "the viewer sends more than it reads"});
}

asio::awaitable<common::Result<std::unique_ptr<PeerSession>>> start(StartRequest request, StartOptions options) {
  Partial partial;
  auto steps = start_steps(std::move(request), std::move(options), partial);
  auto started = co_await std::move(steps);
  if (!started) {
    // Nothing of a failed start keeps running: no capture thread, no peer connection.
    auto teardown = tear_down(std::move(partial));
    co_await std::move(teardown);
  }
  co_return started;
}

}  // namespace session
