// Unbounded in-process channel: many senders, one receiver. Sending never waits; it fails only once
// the receiver is gone. The receiver yields items in the order they were sent and reports the end
// (nothing) once every sender is gone and every queued item has been taken.
//
// The receiver can wait as an Asio operation (completion signature void(error_code, optional<T>),
// cancellable through the handler's cancellation slot, so it can be raced against other sources),
// block a plain thread with a time limit, or poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "common/posting_handler.h"
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace common {

namespace detail {

template <typename T>
struct ChannelState {
  // A waiting receiver (see posting_handler.h).
  using Handler = PostingHandler<std::optional<T>>;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  std::optional<Handler> waiter;
  bool waiter_peeks = false;  // the waiter only wants to know that an item (or the end) is there
  uint64_t waiter_id = 0;

  template <typename ConcreteHandler>
  static Handler wrap(ConcreteHandler&& handler, boost::asio::cancellation_slot slot) {
    return posting_handler<std::optional<T>>(std::forward<ConcreteHandler>(handler), slot);
  }

  static void complete(Handler handler, boost::system::error_code ec, std::optional<T> value) {
    handler(ec, std::move(value));
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues one item; false (item dropped) when the receiver is gone or this sender is empty.
  bool send(T item) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (state_->waiter && !state_->waiter_peeks) {
      auto handler = std::move(*state_->waiter);
      state_->waiter.reset();
      lock.unlock();
      detail::ChannelState<T>::complete(std::move(handler), {}, std::optional<T>(std::move(item)));
      return true;
    }
    if (state_->waiter) {
      // A peeking waiter is woken; the item stays queued for whoever takes it.
      state_->items.push_back(std::move(item));
      auto handler = std::move(*state_->waiter);
      state_->waiter.reset();
      lock.unlock();
      state_->ready.notify_one();
      detail::ChannelState<T>::complete(std::move(handler), {}, std::nullopt);
      return true;
    }
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->ready.notify_one();
    return true;
  }

  // Queues one item in place of every item still queued, which are dropped: for a queue whose receiver
  // only ever wants the newest. False as send.
  bool replace(T item) const {
    if (!state_) return false;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      // Destroyed below, outside the lock: an item may be large.
      dropped.swap(state_->items);
    }
    return send(std::move(item));
  }

  // True while the receiver exists.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  void reset() {
    release();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { add_ref(); }

  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders != 0) return;
    // The last sender is gone: a waiting receiver learns the end now.
    std::optional<typename detail::ChannelState<T>::Handler> handler;
    if (state_->waiter && (state_->items.empty() || state_->waiter_peeks)) {
      handler = std::move(state_->waiter);
      state_->waiter.reset();
    }
    lock.unlock();
    state_->ready.notify_all();
    if (handler) detail::ChannelState<T>::complete(std::move(*handler), {}, std::nullopt);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next item; completes with nothing once every sender is gone and the queue is empty.
  // Cancellation completes it with operation_aborted and takes no item.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return initiate(false, std::forward<CompletionToken>(token));
  }

  // Waits until an item is queued or the end has come, without taking anything (completes with
  // nothing). Lets a caller wait on several sources and then choose which one to take from, so a
  // source that was not chosen loses nothing.
  template <typename CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return initiate(true, std::forward<CompletionToken>(token));
  }

 private:
  template <typename CompletionToken>
  auto initiate(bool peek, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, std::optional<T>)>(
        [state = state_, peek](auto handler) {
          using State = detail::ChannelState<T>;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(state->mutex);
          if (!state->items.empty() || state->senders == 0) {
            std::optional<T> value;
            if (!peek && !state->items.empty()) {
              value = std::move(state->items.front());
              state->items.pop_front();
            }
            lock.unlock();
            State::complete(State::wrap(std::move(handler), {}), {}, std::move(value));
            return;
          }
          uint64_t id = ++state->waiter_id;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::unique_lock l(s->mutex);
              if (!s->waiter || s->waiter_id != id) return;
              auto h = std::move(*s->waiter);
              s->waiter.reset();
              l.unlock();
              // Posted, not run inside the emitting call.
              State::complete(std::move(h), boost::asio::error::operation_aborted, std::nullopt);
            });
          }
          state->waiter.emplace(State::wrap(std::move(handler), slot));
          state->waiter_peeks = peek;
        },
        token);
  }

 public:

  // Takes an item if one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    return v;
  }

  // For plain threads: waits up to `timeout`; nothing on time-out or at the end.
  std::optional<T> receive_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    return v;
  }

  // True once every sender is gone and nothing is queued.
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  // Drops the receiving end: later sends fail and queued items are destroyed.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->waiter.reset();
    }
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace common
