#include "clipboard/handler.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <iostream>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "clipboard/service.h"
#include "clipboard/watcher.h"
#include "clipboard/writer.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/running_threads.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/thread_name.h"

namespace clipboard::service {

namespace {

constexpr std::string_view kTarget = "velkarion_connect_agent::clipboard::service";
constexpr std::string_view kThreadName = "velkarion-clipboard";

// Watcher threads not yet ended.
common::RunningThreads& running_watchers() {
  static common::RunningThreads* watchers = new common::RunningThreads;
  return *watchers;
}

// A viewer's copy carries its plain text in "text": a frame that does not decode may still hold a
// copied password.
constexpr std::array<std::string_view, 1> kMaskedKeys = {"text"};

void on_binary(const ClipboardChannel& channel, IncomingSlot& incoming, std::span<const std::uint8_t> frame) {
  std::optional<std::uint64_t> abandoned;
  {
    auto slot = incoming.lock();
    if (slot.poisoned() || !*slot) return;
    IncomingCopy& copy = **slot;
    if (copy.buffer.size() + frame.size() > copy.bytes) {
      abandoned = copy.seq;
      slot->reset();
    } else {
      copy.buffer.insert(copy.buffer.end(), frame.begin(), frame.end());
    }
  }
  if (!abandoned) return;
  std::string reason = to_string(RefusalReason{TooLarge{}});
  VCA_WARN(kTarget, "abandoning an incoming clipboard payload", {"seq", *abandoned}, {"reason", reason});
  send_message(channel, Message{Message::Refused{*abandoned, std::move(reason)}});
}

void on_clip(const ClipboardChannel& channel, const ClipboardState& state, IncomingSlot& incoming,
             Message::Clip clip) {
  std::optional<RefusalReason> refusal;
  if (!state.inbound) {
    refusal = SharingOff{};
  } else if (clip.bytes > kMaxClipboardBytes) {
    refusal = TooLarge{};
  }
  if (refusal) {
    send_message(channel, Message{Message::Refused{clip.seq, to_string(*refusal)}});
    return;
  }
  auto slot = incoming.lock();
  if (slot.poisoned()) return;
  // The copy it replaces gives its count back first.
  slot->reset();
  webrtc::HeldBytes held = channel.hold(incoming_copy_cost(clip.bytes, clip.text ? clip.text->size() : 0));
  // The bound was met: the channel's overrun ends the session, and no copy is collected.
  if (!held) return;
  *slot = IncomingCopy{{}, std::move(clip.text), clip.seq, clip.bytes, clip.format, std::move(held)};
}

void on_end(const ClipboardChannel& channel, ClipboardState& state, IncomingSlot& incoming, Message::End end,
            const ClipboardAccess& access) {
  std::optional<IncomingCopy> copy;
  {
    auto slot = incoming.lock();
    if (slot.poisoned()) return;
    copy = std::exchange(*slot, std::nullopt);
  }
  if (!copy) return;
  if (copy->seq != end.seq) {
    VCA_DEBUG(kTarget, "clipboard terminator did not match the transfer", {"seq", end.seq});
    return;
  }
  auto content = finish_incoming(std::move(*copy));
  if (!content) {
    VCA_WARN(kTarget, "clipboard transfer ended early; not writing a partial paste", {"seq", end.seq});
    return;
  }
  // Answered whatever the write's outcome: the viewer only learns that the copy arrived whole.
  apply_viewer_copy(state, end.seq, std::move(*content), access);
  send_message(channel, Message{Message::Ack{end.seq}});
}

// The copy that a release sends lives here until its send has finished.
boost::asio::awaitable<void> on_release(std::shared_ptr<const ClipboardChannel> channel,
                                        std::shared_ptr<ClipboardState> state, std::uint64_t seq) {
  std::optional<ClipContent> held;
  {
    auto slot = state->held_copy.lock();
    if (!slot.poisoned()) held = std::exchange(*slot, std::nullopt);
  }
  if (!held) {
    VCA_DEBUG(kTarget, "nothing is being held", {"seq", seq});
    co_return;
  }
  VCA_INFO(kTarget, "releasing a held clipboard copy", {"seq", seq}, {"bytes", held->data.size()});
  co_await send_copy(*channel, *held, seq);
}

struct Reaction {
  const ClipboardChannel& channel;
  ClipboardState& state;
  IncomingSlot& incoming;
  const ClipboardAccess& access;

  void operator()(Message::Clip& m) const { on_clip(channel, state, incoming, std::move(m)); }
  void operator()(Message::End& m) const { on_end(channel, state, incoming, m, access); }
  void operator()(Message::Ack& m) const { VCA_TRACE(kTarget, "the viewer applied a clipboard copy", {"seq", m.seq}); }
  void operator()(Message::Held& m) const {
    VCA_INFO(kTarget, "the viewer held a clipboard copy back", {"seq", m.seq}, {"kind", m.kind}, {"bytes", m.bytes});
  }
  void operator()(Message::Refused& m) const {
    VCA_DEBUG(kTarget, "the viewer refused a clipboard copy", {"seq", m.seq}, {"reason", m.reason});
  }
  void operator()(Message::Release&) const {}  // sent by the frame's own operation
};

}  // namespace

boost::asio::awaitable<void> handle_message(std::shared_ptr<const ClipboardChannel> channel,
                                            std::shared_ptr<ClipboardState> state, std::shared_ptr<IncomingSlot> incoming,
                                            bool is_text, std::vector<std::uint8_t> frame, ClipboardAccess access) {
  if (!is_text) {
    on_binary(*channel, *incoming, frame);
    co_return;
  }
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (!common::is_valid_utf8(text)) {
    VCA_WARN(kTarget, "clipboard control message was not valid UTF-8");
    co_return;
  }
  auto message = read_message(text);
  if (!message) {
    VCA_DEBUG(kTarget, "undecodable clipboard message", {"text", common::frame_for_log(text, kMaskedKeys)});
    co_return;
  }
  if (auto* release = std::get_if<Message::Release>(&message->value)) {
    // A copy of up to 32 MB takes a while to go: it goes beside the frames that follow (behind any copy
    // in progress, by the copy lock), so that what the viewer sends meanwhile is not held up behind it.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, on_release(std::move(channel), std::move(state), release->seq),
                          boost::asio::detached);
    co_return;
  }
  std::visit(Reaction{*channel, *state, *incoming, access}, message->value);
}

void on_close(ClipboardState& state) {
  state.active.store(false);
  state.closed.set();
  VCA_DEBUG(kTarget, "clipboard channel closed");
}

Handlers start_parts(std::shared_ptr<const ClipboardChannel> channel, boost::asio::any_io_executor executor,
                     ClipboardAccess access) {
  auto state = std::make_shared<ClipboardState>();
  auto [sender, receiver] = make_snapshot_queue();
  try {
    running_watchers().started();
    std::thread watcher([state, sender = std::move(sender), access]() mutable {
      common::name_this_thread(kThreadName);
      watch_clipboard(std::move(state), std::move(sender), access);
      // Counted out only once the queue's sender and the state are gone.
      sender = {};
      state.reset();
      running_watchers().ended();
    });
    watcher.detach();
  } catch (const std::system_error& e) {
    running_watchers().ended();
    // Nothing can report it back: the session start has no failure for it.
    std::cerr << "spawning the clipboard watcher: " << e.what() << std::endl;
    std::abort();
  }
  boost::asio::co_spawn(executor, forward_copies(std::move(receiver), state, std::move(channel)),
                        boost::asio::detached);
  auto incoming = std::make_shared<IncomingSlot>();
  return Handlers{std::move(state), std::move(incoming)};
}

namespace {

// Registered on the channel; each frame's operation owns the frame and its own share of the handles.
struct MessageHandler {
  std::shared_ptr<const ClipboardChannel> channel;
  std::shared_ptr<ClipboardState> state;
  std::shared_ptr<IncomingSlot> incoming;
  boost::asio::awaitable<void> operator()(webrtc::DataChannelMessage message) const {
    return handle_message(channel, state, incoming, message.is_string, std::move(message.data), system_access());
  }
};

boost::asio::awaitable<void> close_channel(std::shared_ptr<ClipboardState> state) {
  on_close(*state);
  co_return;
}

struct CloseHandler {
  std::shared_ptr<ClipboardState> state;
  boost::asio::awaitable<void> operator()() const { return close_channel(state); }
};

}  // namespace

void start(const webrtc::DataChannel& channel) {
  // One seam object per channel: its copy lock keeps the outbound task's copies and released copies
  // apart.
  auto seam = std::make_shared<const DataChannelClipboard>(channel);
  channel.widen_bound(kLargestIncomingCopyCost);
  auto handlers = start_parts(seam, common::Runtime::current()->io().get_executor(), system_access());
  channel.on_message(MessageHandler{seam, handlers.state, handlers.incoming},
                     webrtc::IncomingPace::RequestsWaitForAnswers);
  channel.on_close(CloseHandler{handlers.state});
  VCA_INFO(kTarget, "clipboard sharing active", {"outbound", handlers.state->outbound},
           {"inbound", handlers.state->inbound}, {"guard_secrets", handlers.state->guard_secrets});
}

bool wait_for_watchers_end(std::chrono::milliseconds limit) { return running_watchers().wait_until_none(limit); }

}  // namespace clipboard::service
