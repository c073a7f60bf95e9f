// A lock for tasks on the asynchronous runtime: a task that finds it held is suspended (no thread
// blocks) and is resumed on its own executor when its turn comes, in the order the tasks asked.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/posting_handler.h"

namespace common {

class AsyncLock {
 public:
  // Holds the lock until it is destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->unlock();
    }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  boost::asio::awaitable<Guard> lock() {
    Initiation initiation{this};
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code, bool)>(initiation,
                                                                               boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  using Waiter = common::detail::PostingHandler<bool>;

  // A named type rather than a lambda inside the co_await expression (g++ 12 destroys such
  // temporaries twice).
  struct Initiation {
    AsyncLock* self;
    template <typename Handler>
    void operator()(Handler&& handler) const {
      auto waiter = common::detail::posting_handler<bool>(std::forward<Handler>(handler), {});
      std::unique_lock l(self->mutex_);
      if (self->held_) {
        self->waiters_.push_back(std::move(waiter));
        return;
      }
      self->held_ = true;
      l.unlock();
      waiter({}, true);
    }
  };

  // Hands the lock to the first waiter, if any, which stays the holder without a gap.
  void unlock() {
    std::unique_lock l(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    next({}, true);
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace common
