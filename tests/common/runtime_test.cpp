#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.h"

namespace {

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
