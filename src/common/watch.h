// Latest-value channel ("watch"): one writer, any number of readers. The writer replaces the value;
// a reader takes the newest value, can wait until a value newer than the one it last took exists, and
// learns when the writer is gone. Values published in quick succession collapse: a reader that was
// busy sees only the newest.
//
// A send is kept only while at least one reader exists: with nobody to read it, the value is not
// stored (the send reports false), so a watch without readers keeps its old value.
//
// Each reader remembers which version it last took; copying a reader copies that mark. One reader
// object is used by one task at a time (like a channel receiver), but different readers and the writer
// may live on different threads. The wait is an Asio operation with completion signature
// void(error_code, bool): true when a newer value is there, false when the writer is gone and no
// unseen value is left; cancellable through the handler's cancellation slot (operation_aborted).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "common/posting_handler.h"

namespace common {

namespace detail {

template <typename T>
struct WatchState {
  // A waiting reader (see posting_handler.h).
  using Handler = PostingHandler<bool>;

  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  uint64_t version = 0;
  size_t readers = 0;
  bool writer_alive = true;
  std::map<uint64_t, Handler> waiters;
  uint64_t next_waiter = 0;

  template <typename ConcreteHandler>
  static Handler wrap(ConcreteHandler&& handler, boost::asio::cancellation_slot slot) {
    return posting_handler<bool>(std::forward<ConcreteHandler>(handler), slot);
  }

  // Completes every waiter with `changed`; call with the lock released on the taken handlers.
  static void complete_all(std::map<uint64_t, Handler> handlers, bool changed) {
    for (auto& [id, h] : handlers) h({}, changed);
  }
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }

  // Replaces the value and wakes every waiting reader. With no reader left, nothing is stored and the
  // result is false.
  bool send(T value) const {
    if (!state_) return false;
    std::map<uint64_t, typename detail::WatchState<T>::Handler> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->readers == 0) return false;
      state_->value = std::move(value);
      ++state_->version;
      woken.swap(state_->waiters);
    }
    detail::WatchState<T>::complete_all(std::move(woken), true);
    return true;
  }

  // A copy of the current value.
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  size_t reader_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->readers;
  }
  bool has_readers() const { return reader_count() != 0; }

  explicit operator bool() const { return static_cast<bool>(state_); }

  // Gives up the writing end: readers that wait learn it now, the others at their next wait.
  void reset() {
    if (!state_) return;
    std::map<uint64_t, typename detail::WatchState<T>::Handler> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->writer_alive = false;
      woken.swap(state_->waiters);
    }
    // A waiter only exists while it has seen the newest version, so nothing newer is left for it.
    detail::WatchState<T>::complete_all(std::move(woken), false);
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { add_ref(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      seen_ = other.seen_;
      add_ref();
    }
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A copy of the current value; does not mark it as seen.
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked as seen.
  T take() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value newer than the one last taken exists.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  bool writer_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->writer_alive;
  }

  // Waits until a value newer than the one last taken exists (true) or the writer is gone with nothing
  // unseen left (false). Takes nothing: call take() after it. Completes at once when either holds
  // already.
  template <typename CompletionToken>
  auto async_changed(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
        [state = state_, seen = seen_](auto handler) {
          using State = detail::WatchState<T>;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(state->mutex);
          if (state->version != seen || !state->writer_alive) {
            const bool changed = state->version != seen;
            lock.unlock();
            State::wrap(std::move(handler), {})({}, changed);
            return;
          }
          const uint64_t id = ++state->next_waiter;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::unique_lock l(s->mutex);
              auto it = s->waiters.find(id);
              if (it == s->waiters.end()) return;
              auto h = std::move(it->second);
              s->waiters.erase(it);
              l.unlock();
              // Posted, not run inside the emitting call.
              h(boost::asio::error::operation_aborted, false);
            });
          }
          state->waiters.emplace(id, State::wrap(std::move(handler), slot));
        },
        token);
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  // Drops this reader; once the last one is gone, sends are no longer stored.
  void reset() {
    release();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, uint64_t seen) : state_(std::move(s)), seen_(seen) {
    add_ref();
  }

  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->readers;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->readers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_ = 0;
};

// A watch holding `initial`, which its first reader counts as already seen.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace common
