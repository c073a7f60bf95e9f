// Where the peer connection's state is let go. It owns strands of the caller's runtime, and a strand
// that dies after its io_context locks freed memory; so the last reference must never be one the
// GStreamer loop thread drops, which may come after the runtime has ended.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include "support/eventually.h"
#include "webrtc/gst_signals.h"
#include "webrtc/peer_connection.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::eventually;

// What an executor hands to the test's thread, run there in order. While held, any other thread that
// hands something over waits in the hand-over until released: a loop thread completing an operation
// then stands still at the completion, with everything it has not let go of yet.
struct TestThreadQueue {
  asio::execution_context context;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool held = false;
  std::thread::id runner = std::this_thread::get_id();

  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
  // Runs what arrives until `done`; false if that took over a minute.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      std::unique_lock lock(mutex);
      if (!changed.wait_until(lock, limit, [&] { return !jobs.empty(); })) return false;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();  // and destroyed here, before the next one runs
    }
    return true;
  }
};

class TestThreadExecutor {
 public:
  // `tag` rides along in every copy, so the test sees when the last copy has gone.
  TestThreadExecutor(std::shared_ptr<TestThreadQueue> queue, std::shared_ptr<void> tag = nullptr)
      : queue_(std::move(queue)), tag_(std::move(tag)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return queue_->context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  TestThreadExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <typename F>
  void execute(F f) const {
    auto job = std::make_shared<F>(std::move(f));
    std::unique_lock lock(queue_->mutex);
    queue_->jobs.push_back([job] { (*job)(); });
    queue_->changed.notify_all();
    if (std::this_thread::get_id() != queue_->runner) queue_->changed.wait(lock, [&] { return !queue_->held; });
  }

  bool operator==(const TestThreadExecutor& o) const noexcept { return queue_ == o.queue_ && tag_ == o.tag_; }
  bool operator!=(const TestThreadExecutor& o) const noexcept { return !(*this == o); }

 private:
  std::shared_ptr<TestThreadQueue> queue_;
  std::shared_ptr<void> tag_;
};

webrtc::Configuration loopback() {
  webrtc::Configuration c;
  c.local_addresses = {"127.0.0.1"};
  return c;
}

// The name of the thread that let the tag go last.
struct LastHolder {
  std::mutex mutex;
  std::optional<std::string> thread;
};
std::shared_ptr<void> tag_for(const std::shared_ptr<LastHolder>& last) {
  return std::shared_ptr<void>(new int(0), [last](void* p) {
    delete static_cast<int*>(p);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(last->mutex);
    last->thread = name;
  });
}

// Creates a peer connection on `peer_ex`, closes it with the loop thread held at the close's
// completion, lets go of the handle and reports whether anything still holds the peer's executor.
asio::awaitable<bool> close_and_look(asio::any_io_executor peer_ex, std::shared_ptr<TestThreadQueue> queue,
                                     std::shared_ptr<LastHolder> last) {
  std::optional<webrtc::PeerConnection> pc;
  {
    auto creating = webrtc::PeerConnection::create(peer_ex, loopback());
    auto made = co_await std::move(creating);
    EXPECT_TRUE(made) << made.error().to_string();
    if (!made) co_return false;
    pc = *made;
  }
  peer_ex = {};
  queue->hold();
  {
    auto closing = pc->close();
    auto closed = co_await std::move(closing);
    EXPECT_TRUE(closed) << closed.error().to_string();
  }
  pc.reset();
  std::lock_guard lock(last->mutex);
  co_return last->thread.has_value();
}

TEST(PeerConnectionRelease, OnceCloseHasReturnedTheLoopThreadHoldsNothingOfThePeer) {
  auto queue = std::make_shared<TestThreadQueue>();
  auto last = std::make_shared<LastHolder>();
  TestThreadExecutor peer_ex(queue, tag_for(last));
  std::optional<bool> gone;
  asio::co_spawn(TestThreadExecutor(queue), close_and_look(std::move(peer_ex), queue, last),
                 [&gone](std::exception_ptr e, bool released) { gone = !e && released; });
  const bool finished = queue->run_until([&] { return gone.has_value(); });
  queue->release();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*gone) << "the loop thread still held the peer's state when close returned";
  EXPECT_TRUE(eventually([] { return webrtc::live_pipelines() == 0; }));
}

asio::awaitable<bool> make_and_drop(asio::any_io_executor peer_ex) {
  auto creating = webrtc::PeerConnection::create(peer_ex, loopback());
  auto made = co_await std::move(creating);
  EXPECT_TRUE(made) << made.error().to_string();
  if (!made) co_return false;
  auto channel_op = made->create_data_channel("control");
  auto channel = co_await std::move(channel_op);
  EXPECT_TRUE(channel) << channel.error().to_string();
  co_return static_cast<bool>(channel);
}

TEST(PeerConnectionRelease, ReleasedWithoutCloseItsChannelsAreNotLetGoOnTheLoopThread) {
  auto queue = std::make_shared<TestThreadQueue>();
  auto last = std::make_shared<LastHolder>();
  TestThreadExecutor peer_ex(queue, tag_for(last));
  std::optional<bool> made;
  asio::co_spawn(TestThreadExecutor(queue), make_and_drop(std::move(peer_ex)),
                 [&made](std::exception_ptr e, bool ok) { made = !e && ok; });
  ASSERT_TRUE(queue->run_until([&] {
    std::lock_guard lock(last->mutex);
    return made.has_value() && last->thread.has_value();
  }));
  EXPECT_TRUE(*made);
  EXPECT_NE(*last->thread, "vca-gstreamer");
  EXPECT_TRUE(eventually([] { return webrtc::live_pipelines() == 0; }));
  EXPECT_TRUE(webrtc::wait_for_gstreamer_loop_end(30s));
}

// A GStreamer thread answers a promise after the runtime that awaited it has ended (the agent's end
// while a call is under way): the waiting coroutine went with the runtime, and the answer is dropped
// rather than posted into it (run under the asan preset to see a post into freed memory).
asio::awaitable<void> await_call(std::shared_ptr<int> alive, std::function<void(int)>* answer) {
  auto call = webrtc::detail::async_call<int>([answer](std::function<void(int)> done) { *answer = std::move(done); });
  co_await std::move(call);
  ADD_FAILURE() << "the call completed after its runtime ended";
}

TEST(PeerConnectionRelease, APromiseAnsweredAfterItsRuntimeEndedPostsNothing) {
  std::function<void(int)> answer;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> frame = alive;
  {
    asio::io_context io;
    asio::co_spawn(io, await_call(std::move(alive), &answer), asio::detached);
    io.poll();
    ASSERT_TRUE(answer);
  }
  EXPECT_TRUE(frame.expired()) << "the waiting coroutine outlived its io_context";
  std::thread loop([&answer] { answer(7); });
  loop.join();
}

}  // namespace
