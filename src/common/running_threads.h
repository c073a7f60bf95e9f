// Counts the threads of one kind that have started and not yet ended, so that an end can wait for
// them: a detached thread that outlives what it posts to runs into freed memory. Keep an instance for
// the life of the process (`static RunningThreads* t = new RunningThreads;`): a thread may still count
// itself out while static objects are being destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

class RunningThreads {
 public:
  void started() { change(+1); }
  void ended() { change(-1); }

  // True once none runs, false when `limit` passed first.
  bool wait_until_none(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return none_running_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  void change(int delta) {
    {
      std::lock_guard lock(mutex_);
      running_ += delta;
    }
    none_running_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable none_running_;
  int running_ = 0;
};

}  // namespace common
