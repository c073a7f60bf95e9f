/*
 * Carries messages from many callers to one data channel through a single draining coroutine,
 * while counting the bytes that wait. A push charges the message's cost to the bound, appends an
 * entry under the mutex and starts the drain if the channel is open and none is running. The drain
 * runs on the strand, asks the stack for its state and buffered amount, and sends one entry at a
 * time or pauses. Callbacks and waiters run with the mutex released, so they may call back into
 * the queue. Closing takes entries and waiters out together and completes them as dropped.
 */
#include "webrtc/send_queue.h"

#include <algorithm>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/posting_handler.h"

namespace webrtc {

namespace {

constexpr std::string_view kTarget = "velkarion_connect_agent::webrtc";

// Completes the awaiting task on its own executor with the value `start`'s callback is given.
template <typename Start>
struct CallbackInitiation {
  Start start;
  template <typename Handler>
  void operator()(Handler&& handler) {
    // The callback may fire on whatever thread reports the result, so the handler is wrapped
    // before it is handed over and not called directly.
    auto done = common::detail::posting_handler<bool>(std::forward<Handler>(handler), {});
    start([done = std::move(done)](bool value) mutable { done({}, value); });
  }
};

template <typename Start>
asio::awaitable<bool> wait_for_callback(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, bool)>(
      CallbackInitiation<Start>{std::move(start)}, asio::use_awaitable);
}

}  // namespace

bool fits_in_message(std::string_view label, std::size_t bytes) {
  // The limit itself still fits: 65,535 bytes pass and 65,536 do not.
  if (bytes <= kMaxMessageSize) return true;
  VCA_WARN(kTarget, "a reply is larger than the data channel carries", {"label", label}, {"bytes", bytes});
  return false;
}

// ---- the bound ----

bool ChannelBound::charge(std::uint64_t bytes) {
  OverrunHandler report;
  std::uint64_t total = 0;
  {
    std::lock_guard lock(mutex_);
    if (overrun_) return false;
    // With a limit of 16,777,216 and 16,777,200 held, a charge of 64 makes 16,777,264: it is
    // refused, held_ stays as it was and the handler is given 16,777,264. From then on every
    // charge fails, even a small one that would fit after a release.
    total = held_ + bytes;
    if (total <= limit_) {
      held_ = total;
      return true;
    }
    overrun_ = true;
    report = std::exchange(handler_, nullptr);
  }
  // Called after the lock is gone, since a handler that ends the session may come back to this
  // object. Taking it out of handler_ above is what makes the report happen once.
  if (report) report(total);
  return false;
}

void ChannelBound::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped because the count is unsigned: releasing 64 with 10 held gives 0 and not a huge number
  // that would fail the next charge.
  held_ -= std::min(held_, bytes);
}

bool ChannelBound::overrun() const {
  std::lock_guard lock(mutex_);
  return overrun_;
}

std::uint64_t ChannelBound::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void ChannelBound::widen(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Has no effect on a bound already met, as overrun_ stays set.
  limit_ += bytes;
}

void ChannelBound::on_overrun(OverrunHandler handler) {
  std::lock_guard lock(mutex_);
  if (!overrun_) handler_ = std::move(handler);
}

void ChannelBound::drop_handler() {
  // Declared before the lock so that it is destroyed after the unlock: whatever the handler
  // captured is then torn down without the mutex held.
  OverrunHandler dropped;
  std::lock_guard lock(mutex_);
  dropped = std::exchange(handler_, nullptr);
}

HeldBytes::HeldBytes(std::shared_ptr<ChannelBound> bound, std::uint64_t bytes) {
  // A null bound leaves this empty just as a refused charge does, so a queue built without a bound
  // refuses each message.
  if (bound && bound->charge(bytes)) {
    bound_ = std::move(bound);
    bytes_ = bytes;
  }
}

HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : bound_(std::move(other.bound_)), bytes_(std::exchange(other.bytes_, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this != &other) {
    // The charge held until now is given back before the new one is taken over. Without this,
    // replacing a state value would leave the old value's bytes counted for good.
    reset();
    bound_ = std::move(other.bound_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void HeldBytes::reset() {
  if (bound_) bound_->release(bytes_);
  bound_.reset();
  bytes_ = 0;
}

// ---- the queue ----

SendQueue::SendQueue(std::string label, asio::any_io_executor executor, std::shared_ptr<SendStack> stack,
                     std::shared_ptr<ChannelBound> bound)
    : label_(std::move(label)), strand_(asio::make_strand(executor)), stack_(std::move(stack)),
      bound_(std::move(bound)) {}

// The checks run from cheapest to most lasting: a message that is too large is turned away before
// it is charged, so it can't trip the bound and end the session. On any refusal `done` is
// destroyed without being called, and the returned error is the caller's only notice.
common::Status SendQueue::push_locked(DataChannelMessage message, std::optional<StateSlot> slot,
                                      std::string slot_key, bool answer, Done done) {
  if (closed_) return common::make_error("data channel {} is closed", label_);
  if (!fits_in_message(label_, message.data.size()))
    return common::make_error("a message of {} bytes is larger than data channel {} carries", message.data.size(),
                              label_);
  // The new message is charged before a replaced one is released, so for a moment both count. An
  // empty message costs 64.
  HeldBytes held(bound_, held_cost(message.data.size()));
  if (!held) return common::make_error("data channel {} holds as much as it may for its viewer", label_);
  if (slot) {
    for (auto& entry : entries_) {
      // Both slot and key must match: Progress under one key leaves Progress under another alone,
      // and entries without a slot never match.
      if (entry.slot != slot || entry.slot_key != slot_key) continue;
      // The value that has not gone is out of date: the newer one takes its place in the line.
      entry.message = std::move(message);
      entry.held = std::move(held);
      // The replaced value's callback goes uncalled. The entry keeps its seq and its place, so a
      // waiter in drained() is not pushed back by newer values.
      entry.done = std::move(done);
      return common::ok();
    }
  }
  entries_.push_back(
      Entry{next_seq_++, std::move(message), slot, std::move(slot_key), std::move(held), std::move(done)});
  if (answer) ++pushed_;
  start_drain_locked();
  return common::ok();
}

common::Status SendQueue::push(DataChannelMessage message, Done done) {
  std::lock_guard lock(mutex_);
  return push_locked(std::move(message), std::nullopt, {}, true, std::move(done));
}

common::Status SendQueue::set_state(StateSlot slot, std::string text, std::function<void()> sent) {
  return set_state(slot, {}, std::move(text), std::move(sent));
}

common::Status SendQueue::set_state(StateSlot slot, std::string key, std::string text, std::function<void()> sent) {
  DataChannelMessage message;
  message.is_string = true;
  message.data.assign(text.begin(), text.end());
  Done done;
  // A dropped value is not reported to the caller: `sent` runs on true and is skipped on false.
  if (sent) done = [sent = std::move(sent)](bool went) {
    if (went) sent();
  };
  std::lock_guard lock(mutex_);
  return push_locked(std::move(message), slot, std::move(key), false, std::move(done));
}

namespace {
// Named rather than a lambda inside the co_await expression (g++ 12 destroys such temporaries twice).
struct PushAndWait {
  std::shared_ptr<SendQueue> queue;
  // Shared because the call operator is const and still has to move the message out.
  std::shared_ptr<DataChannelMessage> message;
  std::shared_ptr<common::Status> refused;
  void operator()(std::function<void(bool)> done) const {
    auto pushed = queue->push_frame(std::move(*message), [done](bool sent) { done(sent); });
    if (!pushed) {
      *refused = std::move(pushed);
      // push_frame never calls the callback of a message it refuses, so it is called here;
      // otherwise the coroutine in send() would wait forever.
      done(false);
    }
  }
};

struct WaitDrained {
  std::function<void(std::function<void()>)> register_waiter;
  void operator()(std::function<void(bool)> done) const {
    register_waiter([done] { done(true); });
  }
};
}  // namespace

asio::awaitable<common::Status> SendQueue::send(DataChannelMessage message) {
  auto refused = std::make_shared<common::Status>(common::ok());
  PushAndWait start{shared_from_this(), std::make_shared<DataChannelMessage>(std::move(message)), refused};
  const bool sent = co_await wait_for_callback(std::move(start));
  if (sent) co_return common::ok();
  // Holds an error only when the push was refused. A message that was queued and then did not go
  // leaves it ok and gets the error below.
  if (!*refused) co_return std::move(*refused);
  co_return common::make_error("data channel {} closed before the message went", label_);
}

asio::awaitable<void> SendQueue::drained() {
  auto self = shared_from_this();
  WaitDrained start{[self](std::function<void()> wake) {
    {
      std::lock_guard lock(self->mutex_);
      // The seq of the newest entry. With entries 1 to 3 queued next_seq_ is 4 and the target 3;
      // on a queue never used the target is 0, which sent_through_ already meets, so the wait ends
      // at once.
      const std::uint64_t target = self->next_seq_ - 1;
      if (!self->closed_ && self->sent_through_ < target) {
        self->drain_waiters_.emplace_back(target, std::move(wake));
        return;
      }
    }
    wake();
  }};
  co_await wait_for_callback(std::move(start));
}

common::Status SendQueue::push_frame(DataChannelMessage message, Done done) {
  std::lock_guard lock(mutex_);
  return push_locked(std::move(message), std::nullopt, {}, false, std::move(done));
}

void SendQueue::wake() {
  // Posted because pause_ is touched only on the strand. If no pause is running this does nothing.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->pause_ != nullptr) self->pause_->cancel();
  });
}

std::uint64_t SendQueue::pushed() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

void SendQueue::opened() {
  std::lock_guard lock(mutex_);
  if (open_ || closed_) return;
  open_ = true;
  start_drain_locked();
}

void SendQueue::close() {
  std::deque<Entry> dropped;
  std::vector<std::pair<std::uint64_t, Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(entries_);
    waiters.swap(drain_waiters_);
    // Nothing up to the newest seq is still to come.
    sent_through_ = next_seq_ - 1;
  }
  for (auto& entry : dropped) {
    // The bytes go back before the callback runs, in the same order as in send_entry.
    entry.held.reset();
    if (entry.done) entry.done(false);
  }
  for (auto& [target, wake] : waiters) wake();
}

void SendQueue::start_drain_locked() {
  // draining_ keeps it to one drain at a time, which is what keeps the messages in order.
  if (!open_ || closed_ || draining_ || entries_.empty()) return;
  draining_ = true;
  // Posted: co_spawn may start the drain inline on a thread that runs the executor, and this runs with
  // the queue's lock held; the drain also never runs inside a sender's call.
  asio::post(strand_, [self = shared_from_this()] { asio::co_spawn(self->strand_, drain(self), asio::detached); });
}

std::vector<SendQueue::Waiter> SendQueue::satisfied_locked() {
  std::vector<Waiter> ready;
  // Moves waiters still short of their target to the front. With sent_through_ at 5 and targets 7,
  // 5 and 3, the 7 stays and the other two are returned, in no promised order.
  auto keep = std::partition(drain_waiters_.begin(), drain_waiters_.end(),
                             [this](const auto& w) { return w.first > sent_through_; });
  for (auto it = keep; it != drain_waiters_.end(); ++it) ready.push_back(std::move(it->second));
  drain_waiters_.erase(keep, drain_waiters_.end());
  return ready;
}

// Takes the next entry once the stack may have it. Plain code, not the coroutine: g++ 12 mishandles a
// lock's scope left by co_return or continue inside a coroutine.
SendQueue::Step SendQueue::next_step(Entry& entry) {
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty() || closed_) {
      // Cleared under the same lock that found the queue empty: a push that comes later sees it
      // false and starts a new drain, so no entry is left behind.
      draining_ = false;
      return Step::Idle;
    }
  }
  const DataChannelState state = stack_->ready_state();
  if (state == DataChannelState::Closing || state == DataChannelState::Closed) {
    // The close itself drops what waits (the channel's close handler calls close()).
    std::lock_guard lock(mutex_);
    draining_ = false;
    return Step::Idle;
  }
  if (state != DataChannelState::Open || stack_->buffered_amount() > kMaxBufferedAmount) return Step::Wait;
  std::lock_guard lock(mutex_);
  // Checked again because close() may have emptied the queue while the stack was being asked. The
  // next round then finds it closed and ends the drain.
  if (entries_.empty()) return Step::Wait;
  entry = std::move(entries_.front());
  entries_.pop_front();
  return Step::Send;
}

void SendQueue::send_entry(Entry entry) {
  auto sent = stack_->send(entry.message);
  if (!sent) VCA_DEBUG(kTarget, "the stack refused a queued message", {"label", label_}, {"err", sent.error()});
  // Released before `done`, so that a paced sender queuing its next frame from there has this
  // frame's bytes back.
  entry.held.reset();
  if (entry.done) entry.done(sent.has_value());
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(mutex_);
    // The max matters when close() ran during the send: it may have set 9 while this entry is 5,
    // and the value must not go backwards. A refused message counts as gone too.
    sent_through_ = std::max(sent_through_, entry.seq);
    ready = satisfied_locked();
  }
  for (auto& wake : ready) wake();
}

asio::awaitable<void> SendQueue::drain(std::shared_ptr<SendQueue> self) {
  asio::steady_timer pause(self->strand_);
  for (;;) {
    Entry entry;
    const Step step = self->next_step(entry);
    if (step == Step::Idle) break;
    if (step == Step::Send) {
      self->send_entry(std::move(entry));
    } else {
      // The stack's own "buffered amount low" ends the pause early (wake): an answer behind a paced
      // sender's frame then waits for that frame's drain, not for the rest of a pause.
      pause.expires_after(kDrainWait);
      // Points at a local of this coroutine, so it is set only around the wait and cleared
      // straight after.
      self->pause_ = &pause;
      boost::system::error_code ec;
      // A cancel from wake() ends the wait with an error code, which is ignored, where a plain
      // awaitable would throw and end the drain.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      self->pause_ = nullptr;
    }
  }
}

}  // namespace webrtc
