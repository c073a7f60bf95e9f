#include "clipboard/service.h"

#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log.h"

namespace clipboard::service {

namespace {

constexpr std::string_view kTarget = "velkarion_connect_agent::clipboard::service";

// Sends one serialised message; false (logged) when the channel refused it.
bool send_serialized(const ClipboardChannel& channel, const std::string& text) {
  auto sent = channel.send_text(text);
  if (sent) return true;
  VCA_DEBUG(kTarget, "could not send a clipboard message", {"err", sent.error().message()});
  return false;
}

}  // namespace

std::string to_string(const RefusalReason& reason) {
  struct Text {
    std::string operator()(TooLarge) const { return "the clipboard holds more than 32 MB"; }
    std::string operator()(LooksLike l) const { return fmt::format("it looks like {}", secrets::label(l.kind)); }
    std::string operator()(SharingOff) const { return "clipboard sharing is off in this direction"; }
  };
  return std::visit(Text{}, reason);
}

void send_message(const ClipboardChannel& channel, const Message& message) {
  send_serialized(channel, serialize(message));
}

std::string copy_header(const ClipContent& content, std::uint64_t seq) {
  const std::uint64_t bytes = content.data.size();
  if (content.text) {
    std::string header = serialize(Message{Message::Clip{seq, content.format, bytes, content.text}});
    if (header.size() <= webrtc::kMaxMessageSize) return header;
  }
  return serialize(Message{Message::Clip{seq, content.format, bytes, std::nullopt}});
}

boost::asio::awaitable<void> send_copy(const ClipboardChannel& channel, const ClipContent& content,
                                       std::uint64_t seq) {
  auto guard = co_await channel.copy_lock().lock();
  // Binary frames carry no number: without its header the viewer would add them to no copy, or to
  // the one before, so a copy whose header did not go is given up.
  if (!send_serialized(channel, copy_header(content, seq))) co_return;
  auto sent = co_await transfer::paced_send_payload(channel, std::span<const std::uint8_t>(content.data));
  if (!sent) {
    VCA_DEBUG(kTarget, "clipboard channel closed mid-send", {"seq", seq}, {"err", sent.error()});
    co_return;
  }
  send_message(channel, Message{Message::End{seq}});
  VCA_INFO(kTarget, "clipboard copy sent to the viewer", {"seq", seq}, {"format", wire_name(content.format)},
           {"bytes", content.data.size()});
}

boost::asio::awaitable<void> forward_copies(SnapshotReceiver snapshots, std::shared_ptr<ClipboardState> state,
                                            std::shared_ptr<const ClipboardChannel> channel) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto closed = state->closed.reader();
  while (true) {
    // A closed channel ends the task at once, with whatever is still queued: nothing can be sent.
    co_await (snapshots.async_wait_ready(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
              closed.async_changed(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (closed.has_changed()) co_return;
    auto next = snapshots.try_receive();
    if (!next) {
      if (snapshots.is_finished()) break;
      continue;
    }
    ClipContent& copy = *next;
    const std::uint64_t seq = state->last_seq.fetch_add(1) + 1;
    const std::uint64_t bytes = copy.data.size();

    std::optional<RefusalReason> refusal;
    if (!state->outbound) {
      refusal = SharingOff{};
    } else if (bytes > kMaxClipboardBytes) {
      refusal = TooLarge{};
    }
    if (refusal) {
      std::string reason = to_string(*refusal);
      VCA_DEBUG(kTarget, "clipboard copy not sent", {"seq", seq}, {"reason", reason});
      send_message(*channel, Message{Message::Refused{seq, std::move(reason)}});
      continue;
    }

    std::optional<secrets::SecretKind> kind;
    if (state->guard_secrets && copy.format != ClipFormat::Image && copy.text)
      kind = secrets::detect(secrets::scan_window(*copy.text));
    if (kind) {
      std::string label(secrets::label(*kind));
      VCA_INFO(kTarget, "holding a clipboard copy: it looks like a credential", {"seq", seq}, {"kind", label},
               {"bytes", bytes});
      {
        auto held = state->held_copy.lock();
        if (!held.poisoned()) *held = std::move(copy);
      }
      send_message(*channel, Message{Message::Held{seq, std::move(label), bytes}});
      continue;
    }

    co_await send_copy(*channel, copy, seq);
  }
  VCA_DEBUG(kTarget, "clipboard watcher finished");
}

std::optional<ClipContent> finish_incoming(IncomingCopy copy) {
  if (copy.buffer.size() != copy.bytes) return std::nullopt;
  return ClipContent{std::move(copy.buffer), std::move(copy.text), copy.format};
}

}  // namespace clipboard::service
