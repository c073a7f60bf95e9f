// The "control" data channel: the viewer's mouse and keyboard input, played through the session's
// input injector (created on first use), and the requests "s" (switch display), "q" (quality) and "ua"
// (unattended access). The channel's open, close and message callbacks are wired to these functions
// by session start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/channel.h"
#include "common/poison_mutex.h"
#include "capture/capture_region.h"
#include "input/control.h"
#include "input/injector.h"
#include "session/capture_command.h"
#include "session/quality.h"

namespace session {

// The session's injector, empty until the first input arrives while a capture region is known. A
// blocking mutex: held from the check through the creation and one injection.
using InjectorSlot = common::PoisonableMutex<std::optional<std::unique_ptr<input::InputInjector>>>;

using InjectorFactory = std::function<std::unique_ptr<input::InputInjector>(capture::CaptureRegion)>;
// Runs one "ua" request (see unattended_change.h); a password turns access on, none turns it off.
using ChangeUnattended = std::function<boost::asio::awaitable<void>(std::optional<std::string> password)>;
// Hands one "ua" request (and the size of its message, which counts against the channel's bound while
// it waits) to the requests that run beside the channel, one at a time, in order; returns at once, so
// the input behind it is applied as it arrives.
using QueueUnattended = std::function<void(std::optional<std::string> password, std::size_t message_bytes)>;

// What every message invocation works with; copied per message, the shared parts shared.
struct ControlContext {
  std::shared_ptr<InjectorSlot> injector;
  CaptureCommandSender commands;
  // The capture-region watch's current value, read without waiting; nothing until capture has started.
  std::function<std::optional<capture::CaptureRegion>()> capture_region;
  std::shared_ptr<ManualQuality> manual_quality;
  QueueUnattended queue_unattended;
  InjectorFactory new_injector = input::windows_impl::new_injector;
};

struct SwitchDisplayRequest {
  uint32_t display_index = 0;
  friend bool operator==(const SwitchDisplayRequest&, const SwitchDisplayRequest&) = default;
};
struct QualityRequest {
  std::optional<ResolutionTier> tier;  // none: automatic
  friend bool operator==(const QualityRequest&, const QualityRequest&) = default;
};
struct UnattendedRequest {
  std::optional<std::string> password;  // none: turn unattended access off
  friend bool operator==(const UnattendedRequest&, const UnattendedRequest&) = default;
};
using ControlRequest = std::variant<SwitchDisplayRequest, QualityRequest, UnattendedRequest>;

// A message that is neither a request nor an input record. `tag` is the top-level "t" when the text was
// JSON with a string "t"; `parsed` tells whether it was JSON at all.
struct Undecodable {
  bool parsed = false;
  std::optional<std::string> tag;
};

using DecodedControlMessage = std::variant<input::Control, ControlRequest, Undecodable>;

// Classifies one message text (valid UTF-8): "s", "q" and "ua" requests by their members, anything
// else as an input record after renaming a top-level "mod" to "mod_". Duplicate member names are
// refused.
DecodedControlMessage decode_control_message(std::string_view text);

// The open callback: INFO "control channel open" and one ForceKeyframe. The sender is given up after.
void on_control_open(CaptureCommandSender commands);

// The close callback: lifts every button and key the viewer left pressed (unless the slot's mutex is
// poisoned or no injector exists), then INFO "control channel closed; released all held input".
void on_control_close(InjectorSlot& slot);

// One message of the channel. Input goes to the injector; requests become capture commands, a manual
// quality choice, or an unattended-access change (queued, not awaited). Nothing is answered except by
// "ua".
// The message callback copies its context and returns this call from a plain lambda
// (`[ctx](std::string b) { return handle_control_message(ctx, std::move(b)); }`); a capturing lambda
// coroutine would not keep its captures safely with g++ 12.
boost::asio::awaitable<void> handle_control_message(ControlContext context, std::string bytes);

}  // namespace session
