// A mutex-guarded value that carries a poisoned mark: when an exception escapes while a guard is
// held, the mark is set, and every later lock reports it. A poisoned mutex can still be locked; each
// caller decides what the mark means for its step.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace common {

template <typename T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          poisoned_(other.poisoned_),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }

    // The mark as it stood when the lock was taken.
    bool poisoned() const { return poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner),
          lock_(owner->mutex_),
          poisoned_(owner->poisoned_.load()),
          exceptions_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    bool poisoned_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(this); }
  bool is_poisoned() const { return poisoned_.load(); }
  // For tests and for callers that detect abnormal ends themselves.
  void mark_poisoned() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace common
