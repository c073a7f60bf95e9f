// Fakes shared by the session tests: a recording "control" channel, channel services that record
// what they were handed, a capture-command drain and a log-line finder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "session/capture_command.h"
#include "session/data_channel_seam.h"
#include "session/session.h"
#include "support/log_capture.h"

namespace session_test {

// A data channel that records every text it is asked to send; `fail` makes sends fail.
struct FakeChannel {
  session::ChannelState state = session::ChannelState::Open;
  bool fail = false;
  std::vector<std::string> sent;

  session::SendText sender() {
    return [this](std::string text) -> common::Status {
      if (fail) return common::make_error("channel closed");
      sent.push_back(std::move(text));
      return common::ok();
    };
  }
  session::ReadChannelState reader() {
    return [this] { return state; };
  }
  // A state slot of the send queue: a value replaces the one that has not gone yet. `went` tells
  // whether values go at once (a viewer that reads) or wait in the slot (one that does not).
  bool went = true;
  std::optional<std::string> waiting;
  session::SendState state_sender() {
    return [this](std::string text, std::function<void()> on_sent) -> common::Status {
      if (fail) return common::make_error("channel closed");
      if (went) {
        sent.push_back(std::move(text));
        if (on_sent) on_sent();
      } else {
        waiting = std::move(text);
        pending_sent = std::move(on_sent);
      }
      return common::ok();
    };
  }
  // The viewer reads again: the value waiting in the slot goes.
  void read() {
    went = true;
    if (waiting) sent.push_back(std::move(*waiting));
    waiting.reset();
    if (pending_sent) std::exchange(pending_sent, nullptr)();
  }
  std::function<void()> pending_sent;
};

// Which service was handed which channel, in the order session start handed them over.
struct HandedChannels {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> handed;  // service, channel label
  std::string viewer_name;                                   // as the chat window got it

  void note(std::string service, const webrtc::DataChannel& channel) {
    std::lock_guard lock(mutex);
    handed.emplace_back(std::move(service), channel.label());
  }
  std::vector<std::pair<std::string, std::string>> snapshot() {
    std::lock_guard lock(mutex);
    return handed;
  }
};

// Services that serve nothing and record what they were handed; the chat window opens nothing and
// releases its notices, as a window that could not be opened does.
inline session::ChannelServices recording_services(std::shared_ptr<HandedChannels> record) {
  session::ChannelServices s;
  s.install_diagnostics = [record](const webrtc::DataChannel& c) { record->note("diagnostics", c); };
  s.start_transfer = [record](const webrtc::DataChannel& c) { record->note("transfer", c); };
  s.start_clipboard = [record](const webrtc::DataChannel& c) { record->note("clipboard", c); };
  s.start_remediation = [record](const webrtc::DataChannel& c, session::ChatNotices) { record->note("repairs", c); };
  s.open_chat_window = [record](const webrtc::DataChannel& c, std::string viewer_name, session::EndSessionSender,
                                session::ChatNoticesReceiver) {
    record->note("chat window", c);
    std::lock_guard lock(record->mutex);
    record->viewer_name = std::move(viewer_name);
  };
  return s;
}

inline std::vector<session::CaptureCommand> drain(session::CaptureCommandReceiver& rx) {
  std::vector<session::CaptureCommand> out;
  while (auto c = rx.try_receive()) out.push_back(std::move(*c));
  return out;
}

// The captured lines that contain `needle`.
inline std::vector<std::string> lines_with(const test_support::LogCapture& log, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace session_test

namespace session {
inline void PrintTo(const CaptureCommand& c, std::ostream* os) { *os << to_string(c); }
}  // namespace session
