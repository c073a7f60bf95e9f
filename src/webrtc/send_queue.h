// How a data channel holds what the agent sends and what it keeps for its viewer, without GStreamer.
//
// `ChannelBound` is the one count of everything a channel holds for its viewer: messages of the far
// side not yet handled, requests waiting their turn, messages waiting in the send queue, lines not yet
// shown in a window. Past kMaxHeldBytes it reports once, and the session ends.
//
// `SendQueue` is the channel's one way out. Everything the agent sends on a channel goes through it, in
// order, and it alone decides when a message goes to the stack: while the stack's buffered amount is at
// most kMaxBufferedAmount, otherwise after kDrainWait pauses for as long as the channel stays open. A
// paced sender (a file's or a copy's frames) awaits each frame's departure before it queues the next,
// so an answer waits behind at most one frame. What the agent sends by itself as current state
// (the pointer, the display list, the quality tier, a file's progress) has a slot: a newer value replaces
// the one that has not gone yet, so a viewer that does not read gets the newest state, never a backlog.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/result.h"
#include "webrtc/types.h"

namespace webrtc {

namespace asio = boost::asio;

// The largest message webrtcbin's data channels carry (its default, which the peers keep).
inline constexpr std::size_t kMaxMessageSize = 65'535;

// True when `bytes` fit in one message. Otherwise WARN "a reply is larger than the data channel carries"
// {label, bytes}: the caller answers the request with its channel's error in the reply's place, so that
// no request goes unanswered in silence.
bool fits_in_message(std::string_view label, std::size_t bytes);

// The send queue hands the stack a message while its buffered amount is at most this.
inline constexpr std::uint64_t kMaxBufferedAmount = 131'072;
// The pause before the buffered amount is read again while the queue waits for room.
inline constexpr std::chrono::milliseconds kDrainWait{20};

// The most one channel holds for its viewer. webrtcbin hands over every message as soon as its SCTP
// stack has it, whatever we do with it, and a viewer that stops reading leaves our answers here, so
// without a bound a viewer could grow the agent at will. Each item counts its bytes and
// kMessageAllowance for its bookkeeping, so that a flood of empty messages is bounded too.
inline constexpr std::uint64_t kMaxHeldBytes = 16ull << 20;
inline constexpr std::uint64_t kMessageAllowance = 64;

// What one message counts against the bound.
inline std::uint64_t held_cost(std::size_t bytes) { return bytes + kMessageAllowance; }

class ChannelBound {
 public:
  // Called once, when the count first went past kMaxHeldBytes, with the amount it would have made.
  using OverrunHandler = std::function<void(std::uint64_t bytes)>;

  explicit ChannelBound(std::uint64_t limit = kMaxHeldBytes) : limit_(limit) {}

  // Counts `bytes` in; false (nothing counted) once the bound has been met, now or before.
  bool charge(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  bool overrun() const;
  std::uint64_t held() const;
  // Raises the bound by `bytes`, for a channel whose service keeps one large item on top of what
  // any channel queues (the clipboard's copy in flight).
  void widen(std::uint64_t bytes);
  // Set before anything can overrun; a bound met before a handler was set reports to none.
  void on_overrun(OverrunHandler handler);
  // Lets the handler go without calling it (the channel closed: nothing more can overrun).
  void drop_handler();

 private:
  mutable std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  bool overrun_ = false;
  OverrunHandler handler_;
};

// Bytes counted against a channel's bound for as long as this lives. Empty when the bound had been met.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(std::shared_ptr<ChannelBound> bound, std::uint64_t bytes);
  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { reset(); }

  explicit operator bool() const { return static_cast<bool>(bound_); }
  void reset();

 private:
  std::shared_ptr<ChannelBound> bound_;
  std::uint64_t bytes_ = 0;
};

// What the queue needs of the stack beneath it. Called on the queue's executor.
class SendStack {
 public:
  virtual ~SendStack() = default;
  virtual DataChannelState ready_state() = 0;
  virtual std::uint64_t buffered_amount() = 0;
  virtual common::Status send(const DataChannelMessage& message) = 0;
};

// The slots of what the agent sends by itself as current state. A slot may hold one value per key
// (Progress: one per file being received, keyed by its id).
enum class StateSlot : std::uint8_t { Pointer, DisplayList, Quality, Progress };
inline constexpr std::size_t kStateSlots = 4;

class SendQueue : public std::enable_shared_from_this<SendQueue> {
 public:
  // Runs once a message went to the stack (true) or was dropped unsent (false).
  using Done = std::function<void(bool sent)>;

  SendQueue(std::string label, asio::any_io_executor executor, std::shared_ptr<SendStack> stack,
            std::shared_ptr<ChannelBound> bound);

  // Queues one message after every earlier one. Fails when the queue takes nothing more (the channel
  // closed, or its bound was met) or the message is larger than the channel carries.
  common::Status push(DataChannelMessage message, Done done = {});
  // Queues one frame and completes once it went to the stack (ok) or was dropped (an error). A frame
  // is not an answer: pushed() does not count it.
  asio::awaitable<common::Status> send(DataChannelMessage message);
  common::Status push_frame(DataChannelMessage message, Done done);
  // Puts `text` in the slot: in place of the slot's value that has not gone yet, else at the end.
  // `sent` runs once this value (not a later one) went to the stack.
  common::Status set_state(StateSlot slot, std::string text, std::function<void()> sent = {});
  // The same for the slot's value under `key`: values under other keys are left where they are.
  common::Status set_state(StateSlot slot, std::string key, std::string text, std::function<void()> sent);
  // Completes once everything queued before the call went to the stack or was dropped.
  asio::awaitable<void> drained();
  // How many answers were pushed (frames and state values not included): a request's handler that
  // leaves this unchanged queued no answer.
  std::uint64_t pushed() const;
  // The channel opened: what waits goes out from now on. Messages pushed before it wait for it.
  void opened();
  // The stack's buffered amount fell to kMaxBufferedAmount: a drain waiting for room looks again now
  // rather than at the end of its pause. From any thread.
  void wake();
  // Drops everything queued and takes nothing more.
  void close();

 private:
  struct Entry {
    std::uint64_t seq = 0;
    DataChannelMessage message;
    std::optional<StateSlot> slot;
    std::string slot_key;
    HeldBytes held;
    Done done;
  };
  using Waiter = std::function<void()>;

  enum class Step { Send, Wait, Idle };
  static asio::awaitable<void> drain(std::shared_ptr<SendQueue> self);
  Step next_step(Entry& entry);
  void send_entry(Entry entry);
  void start_drain_locked();
  // Takes what has gone (through `sent_through`) and every waiter it satisfies; called with the lock.
  std::vector<Waiter> satisfied_locked();
  // With the lock held.
  common::Status push_locked(DataChannelMessage message, std::optional<StateSlot> slot, std::string slot_key,
                             bool answer, Done done);

  const std::string label_;
  // The drain and its pause run here, so that wake() may reach the pause's timer.
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer* pause_ = nullptr;  // the drain's, while it waits for room (on the strand)
  const std::shared_ptr<SendStack> stack_;
  const std::shared_ptr<ChannelBound> bound_;

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t sent_through_ = 0;  // every entry up to this seq has gone or was dropped
  std::uint64_t pushed_ = 0;
  bool open_ = false;
  bool closed_ = false;
  bool draining_ = false;
  std::vector<std::pair<std::uint64_t, Waiter>> drain_waiters_;
};

}  // namespace webrtc
