// Fakes shared by the session tests: a recording "control" channel, a capture-command drain and a
// log-line finder.
#pragma once

#include <string>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "session/capture_command.h"
#include "session/data_channel_seam.h"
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
};

inline std::vector<session::CaptureCommand> drain(common::Receiver<session::CaptureCommand>& rx) {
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
