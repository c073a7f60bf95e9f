#include <gtest/gtest.h>

#include <memory>
#include <string>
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

}  // namespace
