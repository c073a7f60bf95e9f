// The commands the session sends to its capture thread, and the three resolution tiers that bound the
// encoded picture. Shared by the control channel, the RTCP reader and the capture thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace session {

inline constexpr std::string_view kLogTarget = "velkarion_connect_agent::session";

// Quality levels, best first: the declaration order tells an improvement from a degradation.
enum class ResolutionTier { Full, Medium, Low };

// "Full", "Medium", "Low": how a tier is written in log fields.
std::string_view log_name(ResolutionTier tier);
// "None" or "Some(<log name>)": how an optional tier (none = automatic) is written in log fields.
std::string log_name(std::optional<ResolutionTier> tier);
// "full quality", "medium quality", "low quality": the name the viewer is shown.
std::string_view viewer_name(ResolutionTier tier);
// True when `a` is a better tier than `b`.
inline bool better_than(ResolutionTier a, ResolutionTier b) {
  return static_cast<int>(a) < static_cast<int>(b);
}

struct ForceKeyframe {
  friend bool operator==(const ForceKeyframe&, const ForceKeyframe&) = default;
};
struct SetBitrate {
  uint32_t bits_per_second = 0;
  friend bool operator==(const SetBitrate&, const SetBitrate&) = default;
};
// Limits the longer side of the encoded picture to max_dimension when enabled.
struct SetDownscale {
  bool enabled = false;
  uint32_t max_dimension = 0;
  friend bool operator==(const SetDownscale&, const SetDownscale&) = default;
};
struct SwitchDisplay {
  uint32_t display_index = 0;
  friend bool operator==(const SwitchDisplay&, const SwitchDisplay&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};

using CaptureCommand = std::variant<ForceKeyframe, SetBitrate, SetDownscale, SwitchDisplay, Stop>;

// The capture thread's commands are state, not a log: of ForceKeyframe, SetBitrate, SetDownscale and
// SwitchDisplay only the newest of each waits (a viewer or its RTCP that sends a flood of them costs
// one of each, and the thread never works through a backlog), they are taken in the order they were
// last sent, and Stop goes before everything queued, so that a session's end never waits behind them.
namespace detail {
struct CaptureCommandSlots;
}

class CaptureCommandReceiver;

class CaptureCommandSender {
 public:
  CaptureCommandSender() = default;
  CaptureCommandSender(const CaptureCommandSender& other);
  CaptureCommandSender(CaptureCommandSender&& other) noexcept;
  CaptureCommandSender& operator=(const CaptureCommandSender& other);
  CaptureCommandSender& operator=(CaptureCommandSender&& other) noexcept;
  ~CaptureCommandSender();

  // Puts the command in its kind's place, replacing the one of its kind not yet taken. False when the
  // receiver (the capture thread) is gone or this sender is empty.
  bool send(CaptureCommand command) const;
  // True while the receiver exists.
  bool is_open() const;
  explicit operator bool() const { return static_cast<bool>(slots_); }
  void reset();

 private:
  friend std::pair<CaptureCommandSender, CaptureCommandReceiver> make_capture_commands();
  explicit CaptureCommandSender(std::shared_ptr<detail::CaptureCommandSlots> s);
  void release();
  std::shared_ptr<detail::CaptureCommandSlots> slots_;
};

class CaptureCommandReceiver {
 public:
  CaptureCommandReceiver() = default;
  CaptureCommandReceiver(CaptureCommandReceiver&&) noexcept = default;
  CaptureCommandReceiver& operator=(CaptureCommandReceiver&& other) noexcept;
  CaptureCommandReceiver(const CaptureCommandReceiver&) = delete;
  CaptureCommandReceiver& operator=(const CaptureCommandReceiver&) = delete;
  ~CaptureCommandReceiver();

  // Stop if it was sent, else the waiting command that was sent first; nothing when none waits.
  std::optional<CaptureCommand> try_receive();
  // True once every sender is gone and nothing waits.
  bool is_finished() const;
  // How many commands wait (at most one of each kind).
  std::size_t queued() const;
  explicit operator bool() const { return static_cast<bool>(slots_); }

 private:
  friend std::pair<CaptureCommandSender, CaptureCommandReceiver> make_capture_commands();
  explicit CaptureCommandReceiver(std::shared_ptr<detail::CaptureCommandSlots> s) : slots_(std::move(s)) {}
  std::shared_ptr<detail::CaptureCommandSlots> slots_;
};

std::pair<CaptureCommandSender, CaptureCommandReceiver> make_capture_commands();

// The downscale limit of a tier: Full none, Medium 1280, Low 854.
SetDownscale downscale_for(ResolutionTier tier);

// A readable form for logs and test output, e.g. "SetDownscale { enabled: true, max_dimension: 1280 }".
std::string to_string(const CaptureCommand& command);

}  // namespace session
