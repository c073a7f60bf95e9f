#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/runtime.h"

namespace {

// Work that owns heap memory is what broke the first run_blocking under g++ 12 -O2 (a double free),
// so every case here carries some, and runs many times so a stray free shows up.
boost::asio::awaitable<std::string> round_trip(std::thread::id caller, bool* ran_elsewhere) {
  auto owned = std::make_unique<std::string>(200, 'x');
  auto work = [owned = std::move(owned), caller, ran_elsewhere] {
    *ran_elsewhere = std::this_thread::get_id() != caller;
    return *owned + "!";
  };
  auto text = co_await common::run_blocking(std::move(work));
  std::string tail(64, 'y');
  auto side = [tail, &text] { text += tail.substr(0, 1); };
  co_await common::run_blocking(std::move(side));
  co_return text;
}

TEST(RunBlocking, RunsOnThePoolAndHandsBackTheResultAndOwnership) {
  for (int i = 0; i < 50; ++i) {
    common::Runtime runtime(1, 2);  // block_on stops its runtime, so each pass takes a fresh one
    bool ran_elsewhere = false;
    std::thread::id main_thread = std::this_thread::get_id();
    // One worker: the coroutine runs on this thread, so the work must have run on another one.
    std::string out = runtime.block_on(round_trip(main_thread, &ran_elsewhere));
    EXPECT_EQ(out, std::string(200, 'x') + "!y");
    EXPECT_TRUE(ran_elsewhere);
  }
}

// Counts live instances, so a job's captures that are destroyed twice (or never) show up.
struct Counted {
  static inline std::atomic<int> live{0};
  std::string text = std::string(64, 'x');  // owns heap memory: a double destruction would be a double free
  Counted() { ++live; }
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++live; }
  Counted(const Counted&) = delete;
  ~Counted() { --live; }
};

TEST(RunBlocking, RunsOnThePoolAndDestroysEachCaptureOnce) {
  {
    common::Runtime runtime(1, 1);
    auto caller = std::this_thread::get_id();
    auto [text, other_thread] = runtime.block_on([&]() -> boost::asio::awaitable<std::pair<std::string, bool>> {
      auto job = [c = Counted(), caller]() mutable {
        return std::make_pair(std::move(c.text), std::this_thread::get_id() != caller);
      };
      co_return co_await common::run_blocking(std::move(job));
    }());
    EXPECT_EQ(text, std::string(64, 'x'));
    EXPECT_TRUE(other_thread);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(RunBlocking, VoidJobsAndExceptionsReachTheCaller) {
  common::Runtime runtime(1, 1);
  std::string seen;
  auto thrown = runtime.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto copy_prefix = [c = Counted(), &seen]() { seen = c.text.substr(0, 3); };
    co_await common::run_blocking(std::move(copy_prefix));
    auto failing = []() -> int { throw std::runtime_error("job failed"); };
    try {
      co_await common::run_blocking(std::move(failing));
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string();
  }());
  EXPECT_EQ(seen, "xxx");
  EXPECT_EQ(thrown, "job failed");
  EXPECT_EQ(Counted::live.load(), 0);
}

}  // namespace
