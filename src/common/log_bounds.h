// The bounds of what one event may add to the log (see log.cpp's emit), apart from log.h so that
// they can be tested over a clock of the test's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/log.h"

namespace common::logging {

// What the facility does to every event before a sink sees it, so that what a far side can make the
// agent write is bounded however it is logged: a message or field value longer than
// kMaxLoggedTextBytes is cut there on a character boundary and followed by its full length, and an
// event of one level, target and message that comes more than kMaxRepeatsPerSecond times within a
// second has the rest of that second written as one line, the same message with the field
// "repeated" (how many were not written one by one), once the second has passed. uninstall()
// writes the counts not yet written, and counting starts afresh.
inline constexpr std::size_t kMaxLoggedTextBytes = 1'024;
inline constexpr std::uint32_t kMaxRepeatsPerSecond = 20;

// `text` as written: unchanged up to kMaxLoggedTextBytes, otherwise cut, then " … ({n} bytes)".
std::string bounded_text(std::string_view text);

// Counts each kind of event per second (from its first one), over a clock the caller passes in.
class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;
  // The most kinds of event followed at once; past it, a new kind is written uncounted.
  static constexpr std::size_t kMaxKinds = 4'096;

  struct Summary {
    Level level;
    std::string target;
    std::string message;
    std::uint64_t repeated;
  };

  // True when the event is written; false when it is counted into its second's summary instead.
  bool admit(Level level, std::string_view target, std::string_view message, Clock::time_point now);
  // The summaries of the seconds that have ended by `now`, taken out; with `everything`, of every
  // second, and every count starts afresh.
  std::vector<Summary> due(Clock::time_point now, bool everything = false);
  // When the earliest counted second ends; nothing when none holds a count.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Key {
    Level level;
    std::string target;
    std::string message;
    bool operator<(const Key& other) const {
      return std::tie(level, target, message) < std::tie(other.level, other.target, other.message);
    }
  };
  struct Second {
    Clock::time_point start;
    std::uint32_t written = 0;
    std::uint64_t repeated = 0;
  };
  void forget_ended(Clock::time_point now);
  std::map<Key, Second> seconds_;
};

}  // namespace common::logging
