/*
 * Checks the channel that carries items from producers to a receiver, which takes them by
 * coroutine, callback, blocking wait or polling. The coroutine cases spawn a waiter on a local
 * io_context and drive it by hand: poll() parks it at its first suspension and run() sees it
 * through to its end. The ChannelContextEnd cases are about lifetime: two of them destroy the
 * context under a parked waiter and watch through a weak_ptr that its frame is gone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/channel.h"
#include "common/watch.h"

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
      // as_tuple hands the error back as a value instead of throwing it, so the loop can read an
      // empty item as the end.
      if (!item) { ended = true; co_return; }
      got.push_back(*item);
    }
  }, asio::detached);
  {
    // tx carries 0, 2, 4 and tx2 carries 1, 3, 5. The clone dies with this block, leaving tx as
    // the last sender.
    auto tx2 = tx;
    for (int i = 0; i < 6; ++i) (i % 2 ? tx2 : tx).send(i);
  }
  // The move puts the last sender in the thread's closure, which is gone after join(). A sender
  // kept here would hold back the end, and ended would stay false.
  std::thread producer([tx = std::move(tx)]() mutable { tx.send(6); });
  producer.join();
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(ended);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = common::make_channel<std::string>();
  EXPECT_TRUE(tx.send("queued"));
  // The receiver object still exists; closing it is enough to make later sends return false.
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
    // The operator cancels the loser and waits for it to finish, so no receive is pending when
    // run() returns. Nothing is sent before then, so the timer wins: index 1, the second operand.
    auto which = co_await (rx.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           t.async_wait(asio::use_awaitable));
    timer_won = which.index() == 1;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  // Had the cancelled receive stayed registered, it could swallow this item and try_receive()
  // would come back empty.
  tx.send(42);
  EXPECT_EQ(rx.try_receive(), 42);
}

TEST(Channel, ThreadReceiverWaitsWithALimit) {
  auto [tx, rx] = common::make_channel<int>();
  EXPECT_FALSE(rx.receive_for(5ms));
  std::thread t([tx = std::move(tx)] { tx.send(7); });
  // The 5s is only an upper bound; the wait ends as soon as the item arrives.
  EXPECT_EQ(rx.receive_for(5s), 7);
  t.join();
  // join() has ended the closure that held the only sender, and the one item is taken, so both
  // conditions for being finished are met.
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
  // Parks the coroutine on both waits first, so the sends below wake a waiter instead of being
  // found ready at its start.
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
  // run() ran out of work and left the context stopped; without restart() the next run() would
  // return at once and ended would stay false.
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await rx_a.async_wait_ready(asio::as_tuple(asio::use_awaitable));
    ended = rx_a.is_finished();
  }, asio::detached);
  io.run();
  EXPECT_TRUE(ended);
}

// --- a waiter whose context ends before its producer ---

namespace {

// Waits on `wait` once, holding `alive` in its frame, so the test sees when the frame is gone.
template <typename Wait>
asio::awaitable<void> wait_once(std::shared_ptr<int> alive, Wait wait) {
  // wait is a by-value parameter, so its closure and the receiver inside live in this frame.
  // Destroying the parked frame destroys the receiver too, which is why a later send() returns
  // false.
  co_await wait();
  (void)alive;
}

}  // namespace

// The producer (a window's thread, a GStreamer thread) outlives the waiter's io_context: the waiting
// frame ends with the context, and what the producer does afterwards is dropped rather than posted
// into the freed context.
TEST(ChannelContextEnd, AProducerOnAnotherThreadAfterTheContextIsGoneDropsItsCompletion) {
  struct Case {
    const char* name;
    bool watch;
    std::function<void(common::Sender<int>&, common::WatchSender<int>&)> produce;
  };
  std::vector<Case> cases = {
      {"last sender released", false, [](auto& tx, auto&) { tx.reset(); }},
      {"item sent", false, [](auto& tx, auto&) { EXPECT_FALSE(tx.send(1)); }},
      {"watch value sent", true, [](auto&, auto& wtx) { EXPECT_FALSE(wtx.send(1)); }},
      {"watch writer gone", true, [](auto&, auto& wtx) { wtx.reset(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = common::make_channel<int>();
    auto [wtx, wrx] = common::make_watch<int>(0);
    auto alive = std::make_shared<int>(0);
    // alive moves into the coroutine below, so this expires when the frame is destroyed.
    std::weak_ptr<int> frame = alive;
    {
      asio::io_context io;
      if (c.watch) {
        asio::co_spawn(io, wait_once(std::move(alive), [r = std::move(wrx)]() mutable {
          return r.async_changed(asio::as_tuple(asio::use_awaitable));
        }), asio::detached);
      } else {
        asio::co_spawn(io, wait_once(std::move(alive), [r = std::move(rx)]() mutable {
          return r.async_receive(asio::as_tuple(asio::use_awaitable));
        }), asio::detached);
      }
      io.poll();
      // Proves the waiter is parked and not already finished; otherwise the expiry check after the
      // block would say nothing about the context's end.
      ASSERT_FALSE(frame.expired());
    }
    EXPECT_TRUE(frame.expired()) << "the waiting frame outlived its io_context";
    std::thread producer([&] { c.produce(tx, wtx); });
    producer.join();
  }
}

// The producer's completion races the context's end; whichever comes first, nothing touches a freed
// context (run under the asan preset to see it) and the frame is gone once the context is.
TEST(ChannelContextEnd, ACompletionRacingTheContextsEndIsEitherPostedOrDropped) {
  // Odd rounds send and then release the sender, even ones only release it. Every third round also
  // polls again: round 3 sends and polls, round 4 does neither.
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = common::make_channel<int>();
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> frame = alive;
    // Declared outside the block so that the thread may still be running while io is destroyed.
    // Joining it inside would remove the race.
    std::thread producer;
    {
      asio::io_context io;
      asio::co_spawn(io, wait_once(std::move(alive), [r = std::move(rx)]() mutable {
        return r.async_receive(asio::as_tuple(asio::use_awaitable));
      }), asio::detached);
      io.poll();
      producer = std::thread([tx = std::move(tx), round]() mutable {
        if (round % 2) tx.send(round);
        tx.reset();
      });
      if (round % 3 == 0) io.poll();
    }
    producer.join();
    EXPECT_TRUE(frame.expired());
  }
}

// A handler with no executor of its own completes on the system executor, which never ends.
TEST(ChannelContextEnd, AHandlerWithoutAnExecutorStillCompletes) {
  auto [tx, rx] = common::make_channel<int>();
  std::promise<std::optional<int>> got;
  rx.async_receive([&got](boost::system::error_code, std::optional<int> v) { got.set_value(v); });
  std::thread producer([tx = std::move(tx)] { tx.send(5); });
  producer.join();
  // The shared state exists from the promise's construction, so a value set before this call is
  // kept.
  auto result = got.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 5);
}
