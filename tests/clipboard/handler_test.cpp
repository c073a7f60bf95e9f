#include "clipboard/handler.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "clipboard/fake_channel.h"
#include "clipboard/memory_clipboard.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace clipboard {
namespace {

namespace asio = boost::asio;
using test::bytes_of;
using test::FakeChannel;
using test::MemoryClipboard;
using test::text_copy;
using test_support::LogCapture;

const std::string kTooLarge = "the clipboard holds more than 32 MB";

// The viewer's side of one channel: each frame is handled to its end before the next, as the
// WebRTC stack hands them over.
struct Conversation {
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<ClipboardState> state = std::make_shared<ClipboardState>();
  std::shared_ptr<IncomingSlot> incoming = std::make_shared<IncomingSlot>();
  MemoryClipboard clipboard;
  ClipboardAccess access{&clipboard, [](std::chrono::milliseconds) {}};

  void frame(bool is_text, std::vector<std::uint8_t> bytes) {
    asio::io_context io;
    asio::co_spawn(io, service::handle_message(channel, state, incoming, is_text, std::move(bytes), access),
                   test::rethrow);
    io.run();
  }
  void text(const std::string& json) { frame(true, bytes_of(json)); }
  void binary(std::size_t size, std::uint8_t fill = 'a') { frame(false, std::vector<std::uint8_t>(size, fill)); }
  std::vector<Message> replies() {
    auto m = channel->messages();
    channel->sent.clear();
    return m;
  }
};

Message ok(std::uint64_t seq) { return Message{Message::Ack{seq}}; }
Message no(std::uint64_t seq, std::string reason) { return Message{Message::Refused{seq, std::move(reason)}}; }

TEST(ClipboardMessages, AcceptedCopyIsWrittenAndAnsweredOk) {
  Conversation c;
  c.text(R"({"t":"clip","seq":7,"format":"text","bytes":9,"text":"abcdefghi"})");
  c.binary(4, 'a');
  c.binary(4, 'b');
  c.binary(1, 'c');
  EXPECT_TRUE(c.replies().empty());
  c.text(R"({"t":"end","seq":7})");
  EXPECT_EQ(c.replies(), (std::vector<Message>{ok(7)}));
  EXPECT_EQ(c.clipboard.text(), "aaaabbbbc");
  EXPECT_FALSE(*c.incoming->lock());
}

TEST(ClipboardMessages, SizeLimitIsExactAndFramesPastTheAnnouncedSizeAreRefused) {
  Conversation c;
  c.text(R"({"t":"clip","seq":1,"format":"text","bytes":33554432})");
  EXPECT_TRUE(c.replies().empty());
  ASSERT_TRUE(*c.incoming->lock());
  c.text(R"({"t":"clip","seq":2,"format":"text","bytes":33554433})");
  EXPECT_EQ(c.replies(), (std::vector<Message>{no(2, kTooLarge)}));
  // The refused header left the first copy in flight.
  EXPECT_EQ((*c.incoming->lock())->seq, 1u);

  LogCapture logs;
  c.text(R"({"t":"clip","seq":3,"format":"text","bytes":5})");
  c.binary(3);
  c.binary(3);
  EXPECT_EQ(c.replies(), (std::vector<Message>{no(3, kTooLarge)}));
  auto warned = logs.with_message("abandoning an incoming clipboard payload");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("seq"), "3");
  EXPECT_EQ(warned[0].field("reason"), kTooLarge);
  // Later frames and the end find no copy in flight.
  c.binary(1);
  c.text(R"({"t":"end","seq":3})");
  EXPECT_TRUE(c.replies().empty());
  EXPECT_EQ(c.clipboard.open_attempts, 0);
}

TEST(ClipboardMessages, ASecondClipDropsTheFirstAndMismatchedOrShortEndsAreNotAnswered) {
  LogCapture logs;
  Conversation c;
  c.text(R"({"t":"clip","seq":1,"format":"text","bytes":2})");
  c.binary(2);
  c.text(R"({"t":"clip","seq":2,"format":"text","bytes":2})");
  c.binary(2);
  c.text(R"({"t":"end","seq":1})");
  auto mismatch = logs.with_message("clipboard terminator did not match the transfer");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].field("seq"), "1");
  // The second copy went with it.
  c.text(R"({"t":"end","seq":2})");

  c.text(R"({"t":"clip","seq":3,"format":"text","bytes":10})");
  c.binary(4);
  c.text(R"({"t":"end","seq":3})");
  auto early = logs.with_message("clipboard transfer ended early; not writing a partial paste");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].level, common::logging::Level::Warn);
  EXPECT_EQ(early[0].field("seq"), "3");

  EXPECT_TRUE(c.replies().empty());
  EXPECT_EQ(c.clipboard.open_attempts, 0);
}

// A copy in flight counts against the channel's bound from its header until it ends, is replaced
// or its slot goes; the largest honest copy fits beside a full queue, and one past the bound is not
// collected at all.
TEST(ClipboardMessages, ACopyInFlightCountsAgainstTheBoundUntilItEnds) {
  const auto cost = [](std::uint64_t bytes, std::string_view text) {
    return service::incoming_copy_cost(bytes, text.size());
  };
  Conversation c;
  c.text(R"({"t":"clip","seq":1,"format":"text","bytes":3,"text":"abc"})");
  EXPECT_EQ(c.channel->bound->held(), cost(3, "abc"));
  c.text(R"({"t":"clip","seq":2,"format":"text","bytes":33554432})");
  EXPECT_EQ(c.channel->bound->held(), cost(kMaxClipboardBytes, ""));
  // What any channel may queue still fits beside the largest copy.
  EXPECT_TRUE(webrtc::HeldBytes(c.channel->bound, webrtc::kMaxHeldBytes - webrtc::kMessageAllowance));
  c.binary(16'384);
  c.text(R"({"t":"end","seq":2})");
  EXPECT_EQ(c.channel->bound->held(), 0u);
  EXPECT_FALSE(c.channel->bound->overrun());

  c.text(R"({"t":"clip","seq":3,"format":"text","bytes":10})");
  c.incoming.reset();  // the channel's handlers go with the session
  EXPECT_EQ(c.channel->bound->held(), 0u);

  Conversation full;
  full.channel->bound = std::make_shared<webrtc::ChannelBound>(webrtc::kMaxHeldBytes);
  full.text(R"({"t":"clip","seq":4,"format":"text","bytes":33554432})");
  EXPECT_TRUE(full.channel->bound->overrun());
  EXPECT_FALSE(*full.incoming->lock());
  EXPECT_TRUE(full.replies().empty());
}

TEST(ClipboardMessages, ImageAndFailedWriteAreStillAnsweredOk) {
  Conversation c;
  c.text(R"({"t":"clip","seq":4,"format":"image","bytes":3})");
  c.binary(3);
  c.text(R"({"t":"end","seq":4})");
  EXPECT_EQ(c.replies(), (std::vector<Message>{ok(4)}));
  EXPECT_EQ(c.clipboard.open_attempts, 0);

  c.state->guard.lock()->last_fingerprint = Fingerprint{};
  c.clipboard.fail_empty = true;
  c.text(R"({"t":"clip","seq":5,"format":"text","bytes":1})");
  c.binary(1);
  c.text(R"({"t":"end","seq":5})");
  EXPECT_EQ(c.replies(), (std::vector<Message>{ok(5)}));
  EXPECT_FALSE(c.state->guard.lock()->own_write);
  EXPECT_FALSE(c.state->guard.lock()->last_fingerprint);
}

TEST(ClipboardMessages, ReleaseSendsTheHeldCopyUnderItsSeqOnce) {
  LogCapture logs;
  Conversation c;
  *c.state->held_copy.lock() = text_copy("-----BEGIN PRIVATE KEY-----");
  c.text(R"({"t":"release","seq":42})");
  auto sent = c.replies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Message{Message::Clip{42, ClipFormat::Text, 27, "-----BEGIN PRIVATE KEY-----"}}));
  EXPECT_EQ(sent[1], (Message{Message::End{42}}));
  auto released = logs.with_message("releasing a held clipboard copy");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].field("bytes"), "27");

  c.text(R"({"t":"release","seq":43})");
  EXPECT_TRUE(c.replies().empty());
  auto nothing = logs.with_message("nothing is being held");
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].field("seq"), "43");
}

// A viewer's frames handled in order on one executor, as the stack's pump hands them over.
boost::asio::awaitable<void> hand_over(std::shared_ptr<const ClipboardChannel> channel,
                                       std::shared_ptr<ClipboardState> state, std::shared_ptr<IncomingSlot> incoming,
                                       ClipboardAccess access, std::vector<std::pair<bool, std::string>> frames) {
  for (auto& [is_text, bytes] : frames) {
    co_await service::handle_message(channel, state, incoming, is_text, bytes_of(bytes), access);
    // The pump waits for the next frame to arrive, and other tasks run meanwhile.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(ClipboardMessages, AReleasedCopyGoesBesideTheFramesThatFollow) {
  Conversation c;
  ClipContent held{std::vector<std::uint8_t>(40'000, 'k'), std::nullopt, ClipFormat::Text};
  *c.state->held_copy.lock() = held;
  // The released copy's first frame stays in the queue until the viewer's own copy was handled.
  c.channel->keep_frames = true;
  asio::io_context io;
  asio::co_spawn(io,
                 hand_over(c.channel, c.state, c.incoming, c.access,
                           {{true, R"({"t":"release","seq":42})"},
                            {true, R"({"t":"clip","seq":3,"format":"text","bytes":1})"},
                            {false, "v"},
                            {true, R"({"t":"end","seq":3})"}}),
                 test::rethrow);
  // Lets the held frame go once the viewer's copy was written.
  asio::co_spawn(io, [](std::shared_ptr<FakeChannel> ch, MemoryClipboard* clipboard) -> asio::awaitable<void> {
    while (clipboard->text() != "v") co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ch->keep_frames = false;
  }(c.channel, &c.clipboard), test::rethrow);
  io.run();
  EXPECT_EQ(c.channel->binary_sizes(), (std::vector<std::size_t>{16'384, 16'384, 7'232}));
  EXPECT_EQ(c.replies(), (std::vector<Message>{Message{Message::Clip{42, ClipFormat::Text, 40'000, std::nullopt}},
                                               ok(3), Message{Message::End{42}}}));
}

TEST(ClipboardMessages, AnswersFromTheViewerAreOnlyLogged) {
  LogCapture logs;
  Conversation c;
  c.text(R"({"t":"clip","seq":1,"format":"text","bytes":2})");
  c.text(R"({"t":"ok","seq":9})");
  c.text(R"({"t":"held","seq":9,"kind":"a private key","bytes":5})");
  c.text(R"({"t":"no","seq":9,"reason":"why"})");
  c.frame(true, {'{', 0xFF, '}'});
  c.text("not json");
  c.binary(2);
  c.text(R"({"t":"end","seq":1})");
  // The copy in flight went through all of it.
  EXPECT_EQ(c.replies(), (std::vector<Message>{ok(1)}));
  EXPECT_EQ(logs.with_message("the viewer applied a clipboard copy").size(), 1u);
  EXPECT_EQ(logs.with_message("the viewer held a clipboard copy back")[0].field("kind"), "a private key");
  EXPECT_EQ(logs.with_message("the viewer refused a clipboard copy")[0].field("reason"), "why");
  EXPECT_EQ(logs.with_message("clipboard control message was not valid UTF-8").size(), 1u);
  EXPECT_EQ(logs.with_message("undecodable clipboard message")[0].field("text"), "not json");
}

TEST(ClipboardMessages, UndecodableClipLogsNoCopiedText) {
  LogCapture logs;
  Conversation c;
  const std::vector<std::string> frames = {
      R"({"t":"clip","seq":1,"format":"text","bytes":7,"text":"hunter2","text":"hunter2"})",
      R"({"t":"clip","seq":1,"format":"rtf","bytes":7,"text":"hunter2"})",
      R"({"t":"clip","seq":1,"text":"hunter2)",
  };
  for (const auto& f : frames) c.text(f);
  auto undecodable = logs.with_message("undecodable clipboard message");
  ASSERT_EQ(undecodable.size(), frames.size());
  EXPECT_EQ(undecodable[1].field("text"), R"({"t":"clip","seq":1,"format":"rtf","bytes":7,"text":"***"})");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_FALSE(*c.incoming->lock());
}

TEST(ClipboardMessages, InboundOffIsRefusedWithoutTouchingTheSlot) {
  Conversation c;
  c.state = std::make_shared<ClipboardState>(Switches{true, false, true});
  c.text(R"({"t":"clip","seq":8,"format":"text","bytes":1})");
  EXPECT_EQ(c.replies(), (std::vector<Message>{no(8, "clipboard sharing is off in this direction")}));
  EXPECT_FALSE(*c.incoming->lock());
}

TEST(ClipboardStart, WatcherSendsCopiesUntilTheChannelClosesAndThenFinishes) {
  LogCapture logs;
  MemoryClipboard clipboard;
  clipboard.copy_text_from_elsewhere("before the session");
  auto channel = std::make_shared<FakeChannel>();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::atomic<int> polls{0};
  ClipboardAccess access{&clipboard, [&](std::chrono::milliseconds d) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           if (d.count() == 200 && ++polls == 2) clipboard.copy_text_from_elsewhere("during");
                         }};
  auto handlers = service::start_parts(channel, io.get_executor(), access);
  // The copy reaches the channel through the outbound task.
  while (channel->messages().size() < 2) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(channel->messages()[0], (Message{Message::Clip{1, ClipFormat::Text, 6, "during"}}));
  // The process's exit waits for a running watcher, which would post to the runtime as it ends.
  EXPECT_FALSE(service::wait_for_watchers_end(std::chrono::milliseconds(0)));
  service::on_close(*handlers.state);
  const int at_close = polls.load();
  work.reset();
  io.run();  // ends once the outbound task has finished
  EXPECT_TRUE(service::wait_for_watchers_end(std::chrono::seconds(30)));
  EXPECT_LE(polls.load(), at_close + 1);
  EXPECT_EQ(logs.with_message("clipboard channel closed").size(), 1u);
}

TEST(ClipboardStart, ClosingEndsTheOutboundTaskWhileTheWatcherIsHeldUp) {
  MemoryClipboard clipboard;
  auto channel = std::make_shared<FakeChannel>();
  auto io = std::make_unique<asio::io_context>();
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Once told to, the watcher's round stays put, as in a read from an owner that trickles its pieces.
  ClipboardAccess access{&clipboard, [&](std::chrono::milliseconds) {
                           if (!hold.load()) return std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           held.store(true);
                           released.wait();
                         }};
  auto handlers = service::start_parts(channel, io->get_executor(), access);
  io->poll();  // the outbound task waits for its first snapshot
  hold.store(true);
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  service::on_close(*handlers.state);
  // Once its frame is gone, nothing of it waits on the watcher's queue.
  const bool task_ended = test_support::eventually([&] {
    io->poll();
    return channel.use_count() == 1;
  });
  EXPECT_TRUE(task_ended) << "the outbound task still waits for the watcher";
  // The runtime goes first, as at the agent's exit; the watcher's end must not reach it.
  if (task_ended) io.reset();
  release.set_value();
  EXPECT_TRUE(service::wait_for_watchers_end(std::chrono::seconds(30)));
  io.reset();
}

}  // namespace
}  // namespace clipboard
