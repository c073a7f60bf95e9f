#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/watch.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Takes every value it is woken for until the writer is gone; `taken` gets each taken value.
asio::awaitable<void> follow(common::WatchReceiver<int> rx, std::vector<int>* taken, bool* ended) {
  for (;;) {
    auto [ec, changed] = co_await rx.async_changed(asio::as_tuple(asio::use_awaitable));
    if (ec || !changed) break;
    taken->push_back(rx.take());
  }
  *ended = true;
}

TEST(Watch, KeepsOnlyTheNewestValueAndMarksWhatWasTaken) {
  auto [tx, rx] = common::make_watch<std::optional<std::string>>(std::nullopt);
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.value(), "b");
  EXPECT_TRUE(rx.has_changed());  // value() does not mark
  EXPECT_EQ(rx.take(), "b");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.value(), "b");

  // A copy keeps the mark of the reader it came from; each then marks on its own.
  tx.send("c");
  auto copy = rx;
  EXPECT_TRUE(copy.has_changed());
  copy.take();
  EXPECT_FALSE(copy.has_changed());
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, WithoutReadersNothingIsStored) {
  auto [tx, rx] = common::make_watch<int>(0);
  EXPECT_EQ(tx.reader_count(), 1u);
  auto second = rx;
  EXPECT_EQ(tx.reader_count(), 2u);
  rx.reset();
  second.reset();
  EXPECT_FALSE(tx.has_readers());
  EXPECT_FALSE(tx.send(5));
  EXPECT_EQ(tx.value(), 0);
}

TEST(Watch, AWaitingReaderGetsTheLastValueBeforeLearningTheWriterIsGone) {
  asio::io_context io;
  auto [tx, rx] = common::make_watch<int>(0);
  std::vector<int> taken;
  bool ended = false;
  asio::co_spawn(io, follow(std::move(rx), &taken, &ended), asio::detached);
  io.poll();  // the reader is waiting now
  tx.send(1);
  io.poll();
  tx.send(2);
  tx.send(3);  // 2 and 3 collapse: the reader was not running in between
  tx.reset();
  io.run();
  EXPECT_EQ(taken, (std::vector<int>{1, 3}));
  EXPECT_TRUE(ended);
}

TEST(Watch, EveryWaitingReaderIsWokenAndEachEnds) {
  asio::io_context io;
  auto [tx, rx] = common::make_watch<int>(0);
  std::vector<int> a, b;
  bool a_ended = false, b_ended = false;
  asio::co_spawn(io, follow(rx, &a, &a_ended), asio::detached);
  asio::co_spawn(io, follow(std::move(rx), &b, &b_ended), asio::detached);
  io.poll();
  tx.send(7);
  tx.reset();
  io.run();
  EXPECT_EQ(a, std::vector<int>{7});
  EXPECT_EQ(b, std::vector<int>{7});
  EXPECT_TRUE(a_ended && b_ended);
}

TEST(Watch, WriterOnAnotherThreadEndsWithTheReaderAtTheNewestValue) {
  asio::io_context io;
  auto [tx, rx] = common::make_watch<int>(0);
  std::vector<int> taken;
  bool ended = false;
  auto guard = asio::make_work_guard(io);  // the waiting reader alone keeps no work in the context
  asio::co_spawn(io, follow(std::move(rx), &taken, &ended), asio::detached);
  std::thread runner([&io] { io.run(); });
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 2000; ++i) tx.send(i);
    tx.reset();
  });
  writer.join();
  guard.reset();
  runner.join();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), 2000);
  for (size_t i = 1; i < taken.size(); ++i) EXPECT_LT(taken[i - 1], taken[i]);
}

TEST(Watch, ACancelledWaitLeavesTheReaderUsable) {
  asio::io_context io;
  auto [tx, rx] = common::make_watch<int>(0);
  using namespace asio::experimental::awaitable_operators;
  bool timer_won = false;
  auto race = [](common::WatchReceiver<int>& r, asio::io_context& ctx, bool* won) -> asio::awaitable<void> {
    asio::steady_timer t(ctx, 10ms);
    auto which = co_await (r.async_changed(asio::as_tuple(asio::use_awaitable)) || t.async_wait(asio::use_awaitable));
    *won = which.index() == 1;
  };
  asio::co_spawn(io, race(rx, io, &timer_won), asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  tx.send(4);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.take(), 4);
}

TEST(Watch, AWaitAfterTheWriterHasGoneCompletesAtOnce) {
  asio::io_context io;
  auto [tx, rx] = common::make_watch<int>(0);
  tx.reset();
  std::vector<int> taken;
  bool ended = false;
  asio::co_spawn(io, follow(std::move(rx), &taken, &ended), asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(taken.empty());
}

}  // namespace
