/*
 * Answers report requests from the viewer over one data channel. A message is checked as UTF-8 and
 * decoded; then a progress line goes out, the command is awaited, and its text is cut, wrapped as
 * JSON and sent in order. Text that does not decode is dropped without an answer, while a command
 * that fails is answered with its error text. All result messages are built before the first is
 * sent, so an oversized one can still replace the whole answer. Installation binds the sender and
 * the runner into the callbacks.
 */
#include "session/diagnostics_channel.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"

namespace session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velkarion_connect_agent::session";
constexpr std::string_view kLabel = "diagnostics";

using Ordered = nlohmann::ordered_json;

std::string dump(const Ordered& message) {
  // The texts are valid UTF-8 by the time they get here; replacing rather than throwing keeps a stray
  // byte of some error text from ending the reply.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An object must have exactly one member before begin() is read, so {} and {"a":null,"b":null} are
// both refused, as is a member whose value is not null.
std::optional<diagnostics::DiagnosticsCommand> decode_command(const common::json::Json& cmd) {
  if (cmd.is_string()) return diagnostics::command_from_wire_name(cmd.get_ref<const std::string&>());
  if (cmd.is_object() && cmd.size() == 1 && cmd.begin().value().is_null())
    return diagnostics::command_from_wire_name(cmd.begin().key());
  return std::nullopt;
}

void unrecognised() { VCA_DEBUG(kTarget, "ignoring an unrecognised diagnostics message"); }

}  // namespace

std::optional<DiagnosticsRequest> decode_diagnostics_request(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = *parsed;
  auto t = object.find("t");
  // The type test has to come before get_ref, which throws when the value is not a string.
  if (t == object.end() || !t->is_string() || t->get_ref<const std::string&>() != "dx") return std::nullopt;
  auto id = object.find("id");
  auto cmd = object.find("cmd");
  if (id == object.end() || !id->is_string() || cmd == object.end()) return std::nullopt;
  auto command = decode_command(*cmd);
  if (!command) return std::nullopt;
  return DiagnosticsRequest{id->get<std::string>(), *command};
}

// The ordered JSON type writes members in the order they are assigned here; the library's default
// type would sort them by name.
std::string progress_message(const DiagnosticsRequest& request) {
  Ordered message;
  message["t"] = "dxp";
  message["id"] = request.id;
  message["message"] = fmt::format("running, expect up to {}s", diagnostics::announced_seconds(request.command));
  return dump(message);
}

// `seq` counts from 0 while `total` is the number of pieces, so the last piece has seq equal to
// total - 1. `ok` is repeated in each piece of a result.
std::string chunk_message(const std::string& id, std::size_t seq, std::size_t total, bool ok,
                          std::string_view payload) {
  Ordered message;
  message["t"] = "dxr";
  message["id"] = id;
  message["seq"] = seq;
  message["total"] = total;
  message["ok"] = ok;
  message["payload"] = payload;
  return dump(message);
}

// The pieces are views into `text`, which must outlive them unchanged. `limit` should be at least
// 4, the longest UTF-8 character; with less, a character that does not fit can yield an empty
// piece followed by one over the limit.
std::vector<std::string_view> cut_into_pieces(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = common::decode_utf8_at(text, at).second;
    // Cuts before the character that would overflow. With limit 4 and four ASCII letters followed
    // by a two-byte character, 4 + 2 - 0 exceeds 4, so the pieces are 4 and 2 bytes long.
    if (at + length - start > limit) {
      pieces.push_back(text.substr(start, at - start));
      start = at;
    }
    at += length;
  }
  if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
  return pieces;
}

asio::awaitable<void> handle_diagnostics_message(SendText send, RunDiagnostics run,
                                                 webrtc::DataChannelMessage message) {
  // A view into `message`, which the coroutine holds by value, so it stays valid across the awaits
  // below.
  const std::string_view text = message.text();
  if (!common::is_valid_utf8(text)) co_return;
  auto request = decode_diagnostics_request(text);
  if (!request) {
    unrecognised();
    co_return;
  }
  const std::string_view command = diagnostics::log_name(request->command);
  VCA_INFO(kTarget, "diagnostics requested by viewer", {"command", command}, {"id", request->id});

  // A viewer that missed the progress line still gets the result.
  if (std::string progress = progress_message(*request); webrtc::fits_in_message(kLabel, progress.size()))
    (void)send(std::move(progress));

  auto running = run(request->command);
  auto result = co_await std::move(running);
  const bool ok = result.has_value();
  std::string result_text;
  if (ok) {
    result_text = std::move(*result);
  } else {
    result_text = result.error().message();
    VCA_WARN(kTarget, "diagnostics failed", {"command", command}, {"err", result_text});
  }

  // The views point into `result_text`, so that string must stay untouched until the messages are
  // built. A 40,000-byte ASCII report gives pieces of 16,384, 16,384 and 7,232 bytes, numbered 0
  // to 2 with total 3; an empty report still gives one message.
  const auto pieces = cut_into_pieces(result_text);
  std::vector<std::string> messages;
  messages.reserve(pieces.size());
  for (std::size_t seq = 0; seq < pieces.size(); ++seq)
    messages.push_back(chunk_message(request->id, seq, pieces.size(), ok, pieces[seq]));
  // A piece that escaping or a long id made larger than a message carries: the whole result is
  // replaced by a failed one that says so, rather than sent with a hole in it.
  const auto too_large = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return !webrtc::fits_in_message(kLabel, m.size());
  });
  if (too_large != messages.end()) {
    // The size is read before `messages` is reassigned below, because that invalidates the
    // iterator `too_large`.
    const std::string reason = fmt::format("the answer is too large to send ({} bytes)", too_large->size());
    std::string failed = chunk_message(request->id, 0, 1, false, reason);
    // An id that alone fills a message cannot come back; the viewer still learns that a request failed.
    if (failed.size() > webrtc::kMaxMessageSize) failed = chunk_message("", 0, 1, false, reason);
    // Exactly one message remains, seq 0 of total 1 with ok false, even when the command itself
    // succeeded.
    messages.assign(1, std::move(failed));
  }
  for (auto& piece : messages) {
    auto sent = send(std::move(piece));
    // The first refused piece ends the reply and the rest are dropped; `total` in the pieces
    // already sent shows how many belonged to it.
    if (!sent) {
      VCA_DEBUG(kTarget, "diagnostics channel closed mid-reply");
      co_return;
    }
  }
}

// Not a coroutine itself: it moves its arguments into the by-value parameters of the one it
// returns, so nothing refers back to this call once it has returned.
asio::awaitable<void> on_diagnostics_message(SendText send, RunDiagnostics run, webrtc::DataChannelMessage message) {
  return handle_diagnostics_message(std::move(send), std::move(run), std::move(message));
}

asio::awaitable<void> on_diagnostics_open() {
  VCA_DEBUG(kTarget, "diagnostics channel open");
  co_return;
}

// The sender keeps its own copy of the channel handle, so it does not depend on the caller's
// reference after this returns. The message lambda copies `send` and `run` on each call, which
// lets the handler move from its copies and leaves the captured ones intact for the next message.
void install_diagnostics(const webrtc::DataChannel& channel, RunDiagnostics run) {
  webrtc::DataChannel held = channel;
  SendText send = [held](std::string text) { return held.send_text(text); };
  // Plain lambdas that hand over to named coroutines (see the coroutine notes of common/runtime.h).
  channel.on_message(
      [send, run](webrtc::DataChannelMessage message) { return on_diagnostics_message(send, run, std::move(message)); },
      webrtc::IncomingPace::RequestsWaitForAnswers);
  channel.on_open([] { return on_diagnostics_open(); });
}

}  // namespace session
