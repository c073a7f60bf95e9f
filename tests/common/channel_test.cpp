#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/channel.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Channel, ItemsLeaveInSendOrderAcrossClonesAndEndAfterLastSender) {
  asio::io_context io;
  auto [tx, rx] = common::make_channel<int>();
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto [ec, item] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
      if (!item) { ended = true; co_return; }
      got.push_back(*item);
    }
  }, asio::detached);
  {
    auto tx2 = tx;
    for (int i = 0; i < 6; ++i) (i % 2 ? tx2 : tx).send(i);
  }
  std::thread producer([tx = std::move(tx)]() mutable { tx.send(6); });
  producer.join();
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(ended);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = common::make_channel<std::string>();
  EXPECT_TRUE(tx.send("queued"));
  rx.close();
  EXPECT_FALSE(tx.send("lost"));
  EXPECT_FALSE(tx.is_open());
}

TEST(Channel, CancelledWaitTakesNoItemAndLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = common::make_channel<int>();
  using namespace asio::experimental::awaitable_operators;
  bool timer_won = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 10ms);
    auto which = co_await (rx.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           t.async_wait(asio::use_awaitable));
    timer_won = which.index() == 1;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  tx.send(42);
  EXPECT_EQ(rx.try_receive(), 42);
}

TEST(Channel, ThreadReceiverWaitsWithALimit) {
  auto [tx, rx] = common::make_channel<int>();
  EXPECT_FALSE(rx.receive_for(5ms));
  std::thread t([tx = std::move(tx)] { tx.send(7); });
  EXPECT_EQ(rx.receive_for(5s), 7);
  t.join();
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, WaitReadyTakesNothingSoAnUnchosenSourceLosesNothing) {
  asio::io_context io;
  auto [tx_a, rx_a] = common::make_channel<int>();
  auto [tx_b, rx_b] = common::make_channel<int>();
  using namespace asio::experimental::awaitable_operators;
  int woken = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await (rx_a.async_wait_ready(asio::as_tuple(asio::use_awaitable)) ||
              rx_b.async_wait_ready(asio::as_tuple(asio::use_awaitable)));
    ++woken;
  }, asio::detached);
  io.poll();
  tx_a.send(1);
  tx_b.send(2);
  io.run();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(rx_a.try_receive(), 1);
  EXPECT_EQ(rx_b.try_receive(), 2);
  // The end counts as ready too.
  tx_a.reset();
  bool ended = false;
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await rx_a.async_wait_ready(asio::as_tuple(asio::use_awaitable));
    ended = rx_a.is_finished();
  }, asio::detached);
  io.run();
  EXPECT_TRUE(ended);
}
