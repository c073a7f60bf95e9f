// The channel's send queue over a scripted stack: what goes when, in which order, and what the bound
// counts.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "webrtc/send_queue.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using webrtc::ChannelBound;
using webrtc::DataChannelMessage;
using webrtc::DataChannelState;
using webrtc::SendQueue;
using webrtc::StateSlot;

// A stack whose buffered amount the test sets; each message sent adds its size to it, as webrtcbin's
// does until the far side reads.
struct ScriptedStack final : webrtc::SendStack {
  DataChannelState state = DataChannelState::Open;
  std::uint64_t buffered = 0;
  std::vector<std::string> sent;
  // What was buffered just before each send, so a test can check the level at which the queue let
  // a message go: three sends of 60,000 bytes into an empty stack record 0, 60,000 and 120,000.
  std::vector<std::uint64_t> buffered_before_send;

  DataChannelState ready_state() override { return state; }
  std::uint64_t buffered_amount() override { return buffered; }
  common::Status send(const DataChannelMessage& message) override {
    // Noted before the size is added; afterwards it would include the message itself.
    buffered_before_send.push_back(buffered);
    sent.emplace_back(message.text());
    buffered += message.data.size();
    return common::ok();
  }
};

DataChannelMessage text(const std::string& t) {
  DataChannelMessage m;
  m.is_string = true;
  m.data.assign(t.begin(), t.end());
  return m;
}

// One queue on an io_context that the test drives by hand from its own thread. `io` is declared
// first and so destroyed last, after the queue that was given its executor.
struct QueueRig {
  asio::io_context io;
  std::shared_ptr<ScriptedStack> stack = std::make_shared<ScriptedStack>();
  std::shared_ptr<ChannelBound> bound;
  std::shared_ptr<SendQueue> queue;
  std::vector<std::uint64_t> overruns;

  explicit QueueRig(std::uint64_t limit = webrtc::kMaxHeldBytes) : bound(std::make_shared<ChannelBound>(limit)) {
    // The callback holds `this`, so a rig must stay where it was built.
    bound->on_overrun([this](std::uint64_t bytes) { overruns.push_back(bytes); });
    queue = std::make_shared<SendQueue>("test", io.get_executor(), stack, bound);
    // The channel starts open here; a test of the time before opening has to build its queue
    // without the rig.
    queue->opened();
  }
  // The far side reads everything it was sent.
  void viewer_reads() { stack->buffered = 0; }
  void run(std::chrono::milliseconds d = 60ms) {
    // A run that ends for lack of work leaves the context stopped, and the next one would return
    // at once without this. Setting the stack's `buffered` notifies nobody, so the queue has to
    // notice the change itself within the run.
    io.restart();
    io.run_for(d);
  }
};

// A paced sender: each frame goes in only once the one before went.
asio::awaitable<void> paced_frames(std::shared_ptr<SendQueue> queue, int frames, std::vector<std::string>* order) {
  // The next frame is not queued until the await returns, so at most one frame of this sender is
  // in the queue at a time. A send that fails ends the loop with no event for that frame.
  for (int i = 0; i < frames; ++i) {
    auto sending = queue->send(text("frame" + std::to_string(i)));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
    order->push_back("frame" + std::to_string(i) + " went");
  }
}

TEST(SendQueue, DecidesAloneWhenEachMessageGoes) {
  const std::string chunk(60'000, 'x');
  struct Case {
    const char* name;
    std::function<void(QueueRig&, std::vector<std::string>& events)> script;
    std::vector<std::string> sent;
    std::vector<std::string> events;
  };
  // Each script gets a fresh rig. An ASSERT that fails inside a script leaves that lambda alone,
  // so the comparisons in the loop below still run and report what had been sent by then.
  const Case cases[] = {
      {"order is kept across texts and frames",
       [](QueueRig& r, std::vector<std::string>&) {
         ASSERT_TRUE(r.queue->push(text("a")));
         ASSERT_TRUE(r.queue->push(text("b")));
         ASSERT_TRUE(r.queue->push(text("c")));
         r.run();
       },
       {"a", "b", "c"},
       {}},
      {"an answer waits behind one frame of a paced sender, whose next frame waits behind the answer",
       [](QueueRig& r, std::vector<std::string>& events) {
         r.stack->buffered = webrtc::kMaxBufferedAmount + 1;  // the viewer has not read yet
         asio::co_spawn(r.io, paced_frames(r.queue, 2, &events), asio::detached);
         // The coroutine has to run up to its first send before the answer is pushed, or the
         // answer would be first in line. The queue then holds frame0 and answer; frame1 joins
         // after frame0 went, hence frame0, answer, frame1.
         r.run();
         ASSERT_TRUE(r.queue->push(text("answer")));
         r.run();
         EXPECT_TRUE(r.stack->sent.empty());
         r.viewer_reads();
         r.run();
       },
       {"frame0", "answer", "frame1"},
       {"frame0 went", "frame1 went"}},
      {"a state value that has not gone is replaced in its place, never sent twice",
       [](QueueRig& r, std::vector<std::string>& events) {
         r.stack->buffered = webrtc::kMaxBufferedAmount + 1;
         ASSERT_TRUE(r.queue->set_state(StateSlot::Pointer, "p1", [&events] { events.push_back("p1 went"); }));
         ASSERT_TRUE(r.queue->push(text("answer")));
         // p2 takes p1's place ahead of the answer, and p1's callback goes with it: the events
         // list p2 alone.
         ASSERT_TRUE(r.queue->set_state(StateSlot::Pointer, "p2", [&events] { events.push_back("p2 went"); }));
         ASSERT_TRUE(r.queue->set_state(StateSlot::Quality, "q1"));
         r.run();
         r.viewer_reads();
         r.run();
         // Once it went, the next value of the slot goes at the end of the line.
         ASSERT_TRUE(r.queue->push(text("later")));
         // p2 has gone, so there is nothing to replace, and p3 lines up behind "later".
         ASSERT_TRUE(r.queue->set_state(StateSlot::Pointer, "p3"));
         r.run();
       },
       {"p2", "answer", "q1", "later", "p3"},
       {"p2 went"}},
      {"a file's progress is replaced by that file's newer one only, in its place",
       [](QueueRig& r, std::vector<std::string>&) {
         r.stack->buffered = webrtc::kMaxBufferedAmount + 1;
         ASSERT_TRUE(r.queue->set_state(StateSlot::Progress, "a", "a1", {}));
         ASSERT_TRUE(r.queue->set_state(StateSlot::Progress, "b", "b1", {}));
         ASSERT_TRUE(r.queue->push(text("saved b")));
         // 49 replacements, a2 to a50, leave one entry for "a" in the place a1 had, still ahead of
         // b1.
         for (int i = 2; i <= 50; ++i) ASSERT_TRUE(r.queue->set_state(StateSlot::Progress, "a", "a" + std::to_string(i), {}));
         ASSERT_TRUE(r.queue->set_state(StateSlot::Progress, "", "other", {}));
         ASSERT_TRUE(r.queue->set_state(StateSlot::Pointer, "p1"));
         r.run();
         EXPECT_TRUE(r.stack->sent.empty());
         r.viewer_reads();
         r.run();
       },
       {"a50", "b1", "saved b", "other", "p1"},
       {}},
      {"nothing goes to the stack while its buffered amount is over the mark",
       [&chunk](QueueRig& r, std::vector<std::string>&) {
         // The sends find 0, 60,000 and 120,000 bytes buffered and all go, which leaves 180,000.
         // The mark must lie from 120,000 up to below 180,000 for three to go and "behind" to
         // wait.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.queue->push(text(chunk)));
         r.run();
         EXPECT_EQ(r.stack->sent.size(), 3u) << "up to and at the mark the messages go";
         ASSERT_TRUE(r.queue->push(text("behind")));
         r.run();
         EXPECT_EQ(r.stack->sent.size(), 3u);
         r.viewer_reads();
         r.run();
         for (auto before : r.stack->buffered_before_send) EXPECT_LE(before, webrtc::kMaxBufferedAmount);
       },
       {chunk, chunk, chunk, "behind"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueRig rig;
    std::vector<std::string> events;
    c.script(rig, events);
    EXPECT_EQ(rig.stack->sent, c.sent);
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(rig.overruns.empty());
  }
}

TEST(SendQueue, TheBoundIsMetOnceAndReportedOnce) {
  // Room for two small messages and their allowances, not three.
  QueueRig rig(2 * webrtc::held_cost(10));
  rig.stack->buffered = webrtc::kMaxBufferedAmount + 1;
  EXPECT_TRUE(rig.queue->push(text("0123456789")));
  // Charged straight to the bound, so no queue entry will give it back; the test releases it by
  // hand below.
  EXPECT_TRUE(rig.bound->charge(webrtc::held_cost(10)));  // a message of the viewer's, not yet handled
  EXPECT_FALSE(rig.queue->push(text("0123456789")));
  // State values are charged to the same bound as messages and are refused like them.
  EXPECT_FALSE(rig.queue->set_state(StateSlot::Pointer, "p"));
  EXPECT_FALSE(rig.bound->charge(1)) << "once met, the bound takes nothing more";
  rig.run();
  ASSERT_EQ(rig.overruns.size(), 1u);
  // The total reported includes the message that was refused: two costs held and the third that
  // did not fit.
  EXPECT_EQ(rig.overruns[0], 3 * webrtc::held_cost(10));
  EXPECT_TRUE(rig.bound->overrun());

  // What was counted is let go as it goes, whatever the bound's state.
  rig.viewer_reads();
  rig.run();
  // The queued message gave its cost back when it went; this returns the other one. Zero
  // afterwards shows that the refused message, state value and single byte left nothing counted.
  rig.bound->release(webrtc::held_cost(10));
  EXPECT_EQ(rig.bound->held(), 0u);
  EXPECT_EQ(rig.overruns.size(), 1u);
}

asio::awaitable<void> note_drained(std::shared_ptr<SendQueue> queue, bool* done) {
  auto draining = queue->drained();
  co_await std::move(draining);
  *done = true;
}

// `result` stays empty while the send is waiting, then tells whether the frame went, so a test can
// tell waiting from failed.
asio::awaitable<void> note_sent(std::shared_ptr<SendQueue> queue, std::optional<bool>* result) {
  auto sending = queue->send(text("frame"));
  auto sent = co_await std::move(sending);
  *result = sent.has_value();
}

TEST(SendQueue, DrainedWaitsForWhatCameBeforeAndACloseDropsTheRest) {
  QueueRig rig;
  rig.stack->buffered = webrtc::kMaxBufferedAmount + 1;
  ASSERT_TRUE(rig.queue->push(text("answer")));
  bool drained = false;
  std::optional<bool> frame;
  // Spawned before the frame's sender, so the drain waits for "answer" and not for the frame
  // queued after it.
  asio::co_spawn(rig.io, note_drained(rig.queue, &drained), asio::detached);
  asio::co_spawn(rig.io, note_sent(rig.queue, &frame), asio::detached);
  rig.run();
  EXPECT_FALSE(drained);
  EXPECT_FALSE(frame);
  EXPECT_GT(rig.bound->held(), 0u);

  rig.stack->state = DataChannelState::Closed;
  rig.queue->close();
  rig.run();
  // The drain ends although "answer" was dropped: its return means that nothing before it is still
  // waiting, not that everything was sent.
  EXPECT_TRUE(drained);
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame) << "a frame dropped at the close never went";
  EXPECT_TRUE(rig.stack->sent.empty());
  // Dropped messages give their cost back too, or a bound shared with others would stay charged
  // for them.
  EXPECT_EQ(rig.bound->held(), 0u);
  EXPECT_FALSE(rig.queue->push(text("late")));
}

TEST(SendQueue, WhatIsQueuedBeforeTheChannelOpensGoesOnceItOpens) {
  asio::io_context io;
  auto stack = std::make_shared<ScriptedStack>();
  stack->state = DataChannelState::Connecting;
  // Built without the rig, whose constructor would already have called opened().
  auto queue = std::make_shared<SendQueue>("test", io.get_executor(), stack, std::make_shared<ChannelBound>());
  ASSERT_TRUE(queue->set_state(StateSlot::DisplayList, "disp"));
  io.run_for(40ms);
  EXPECT_TRUE(stack->sent.empty());
  stack->state = DataChannelState::Open;
  queue->opened();
  // The first run may have stopped the context by running out of work.
  io.restart();
  io.run_for(40ms);
  EXPECT_EQ(stack->sent, std::vector<std::string>{"disp"});
  // One byte over the limit is refused at the push, even with the channel open and the queue
  // empty.
  const std::string too_big(webrtc::kMaxMessageSize + 1, 'x');
  EXPECT_FALSE(queue->push(text(too_big)));
}

}  // namespace
