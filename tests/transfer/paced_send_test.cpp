#include "transfer/paced_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "transfer/fake_channel.h"
#include "webrtc/send_queue.h"

namespace {

namespace asio = boost::asio;
using transfer_test::FakeChannel;
using webrtc::DataChannelState;

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

TEST(PacedSendPayload, CutsIntoSixteenKilobyteFramesInOrder) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frames;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{16'384, {16'384}}, Case{16'385, {16'384, 1}},
                        Case{32'768, {16'384, 16'384}}}) {
    std::vector<std::uint8_t> payload(c.size);
    std::iota(payload.begin(), payload.end(), std::uint8_t{0});
    FakeChannel ch;
    EXPECT_TRUE(run(transfer::paced_send_payload(ch, payload))) << c.size;
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> joined;
    for (const auto& f : ch.frames) {
      sizes.push_back(f.size());
      joined.insert(joined.end(), f.begin(), f.end());
    }
    EXPECT_EQ(sizes, c.frames) << c.size;
    EXPECT_EQ(joined, payload) << c.size;
  }
}

TEST(PacedSendPayload, FirstFrameThatDoesNotGoEndsThePayload) {
  std::vector<std::uint8_t> payload(3 * 16'384);
  // The channel closes once the first frame went: the second is refused and nothing follows it.
  FakeChannel closing;
  closing.on_frame = [&](std::size_t before) {
    if (before == 1) closing.state = DataChannelState::Closed;
  };
  EXPECT_FALSE(run(transfer::paced_send_payload(closing, payload)));
  EXPECT_EQ(closing.frames.size(), 1u);

  FakeChannel refusing;
  refusing.refuse = true;
  int asked = 0;
  refusing.on_frame = [&](std::size_t) { ++asked; };
  EXPECT_FALSE(run(transfer::paced_send_payload(refusing, payload)));
  EXPECT_EQ(asked, 1);
}

// A stack whose buffered amount stays above the queue's mark for its first `full_reads` reads; it
// records what it was handed, and what the channel held for its viewer at that moment.
struct ScriptedStack final : webrtc::SendStack {
  std::shared_ptr<webrtc::ChannelBound> bound;
  int full_reads = 0;
  std::vector<std::string> order;
  std::uint64_t most_held = 0;
  webrtc::DataChannelState ready_state() override { return webrtc::DataChannelState::Open; }
  std::uint64_t buffered_amount() override { return full_reads-- > 0 ? 200'000 : 0; }
  common::Status send(const webrtc::DataChannelMessage& m) override {
    order.push_back(m.is_string ? std::string(m.text()) : "B" + std::to_string(m.data.size()));
    most_held = std::max(most_held, bound->held());
    return common::ok();
  }
};

// The channel's real send queue behind the paced seam.
struct QueueChannel final : transfer::PacedChannel {
  std::shared_ptr<webrtc::SendQueue> queue;
  asio::awaitable<common::Status> send_frame(std::span<const std::uint8_t> frame) const override {
    webrtc::DataChannelMessage m{false, std::vector<std::uint8_t>(frame.begin(), frame.end())};
    co_return co_await queue->send(std::move(m));
  }
};

TEST(PacedSendPayload, KeepsOneFrameInTheQueueSoAnAnswerWaitsBehindOneFrameOnly) {
  asio::io_context io;
  auto bound = std::make_shared<webrtc::ChannelBound>();
  auto stack = std::make_shared<ScriptedStack>();
  stack->bound = bound;
  stack->full_reads = 2;  // the first frame waits two pauses for room
  auto queue = std::make_shared<webrtc::SendQueue>("transfer", io.get_executor(), stack, bound);
  queue->opened();
  QueueChannel channel;
  channel.queue = queue;
  std::vector<std::uint8_t> payload(3 * 16'384 + 5);
  auto sending = asio::co_spawn(io, transfer::paced_send_payload(channel, payload), asio::use_future);
  // An answer queued while the payload's first frame waits for room.
  webrtc::DataChannelMessage answer{true, {'a'}};
  asio::post(io, [&] { EXPECT_TRUE(queue->push(answer)); });
  io.run();
  EXPECT_TRUE(sending.get());
  EXPECT_EQ(stack->order, (std::vector<std::string>{"B16384", "a", "B16384", "B16384", "B5"}));
  EXPECT_LE(stack->most_held, webrtc::held_cost(16'384) + webrtc::held_cost(1));
  EXPECT_EQ(bound->held(), 0u);
}

}  // namespace
