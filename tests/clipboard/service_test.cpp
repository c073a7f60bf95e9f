#include "clipboard/service.h"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "clipboard/fake_channel.h"
#include "support/log_capture.h"

namespace clipboard {
namespace {

namespace asio = boost::asio;
using test::FakeChannel;
using test::forward;
using test::text_copy;
using test_support::LogCapture;

// `size` bytes; byte i holds the number of the 16,384-byte frame it belongs to.
ClipContent payload_copy(std::size_t size, ClipFormat format = ClipFormat::Text) {
  ClipContent c{std::vector<std::uint8_t>(size), std::nullopt, format};
  for (std::size_t i = 0; i < size; ++i) c.data[i] = static_cast<std::uint8_t>(i / 16'384);
  return c;
}

void send_one(const FakeChannel& channel, const ClipContent& content, std::uint64_t seq) {
  asio::io_context io;
  asio::co_spawn(io, service::send_copy(channel, content, seq), test::rethrow);
  io.run();
}

Message clip(std::uint64_t seq, ClipFormat format, std::uint64_t bytes, std::optional<std::string> text) {
  return Message{Message::Clip{seq, format, bytes, std::move(text)}};
}
Message end(std::uint64_t seq) { return Message{Message::End{seq}}; }

// ---- send_copy ------------------------------------------------------------------------------

TEST(ClipboardSendCopy, EmptyCopyIsHeaderThenEnd) {
  LogCapture logs;
  FakeChannel channel;
  send_one(channel, text_copy(""), 5);
  EXPECT_EQ(channel.messages(), (std::vector<Message>{clip(5, ClipFormat::Text, 0, ""), end(5)}));
  EXPECT_TRUE(channel.binary_sizes().empty());
  auto sent = logs.with_message("clipboard copy sent to the viewer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].level, common::logging::Level::Info);
  EXPECT_EQ(sent[0].target, "velkarion_connect_agent::clipboard::service");
  EXPECT_EQ(sent[0].field("seq"), "5");
  EXPECT_EQ(sent[0].field("format"), "text");
  EXPECT_EQ(sent[0].field("bytes"), "0");
}

TEST(ClipboardSendCopy, PayloadGoesInOrderedSlicesBetweenHeaderAndEnd) {
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {1, {1}},
      {16'384, {16'384}},
      {16'385, {16'384, 1}},
      {32'768, {16'384, 16'384}},
  };
  for (const auto& [size, frames] : cases) {
    FakeChannel channel;
    auto content = payload_copy(size, ClipFormat::Html);
    send_one(channel, content, 3);
    ASSERT_EQ(channel.sent.size(), frames.size() + 2) << size;
    EXPECT_EQ(channel.sent.front().text, serialize(clip(3, ClipFormat::Html, size, std::nullopt)));
    EXPECT_EQ(channel.sent.back().text, serialize(end(3)));
    EXPECT_EQ(channel.binary_sizes(), frames) << size;
    for (std::size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(channel.sent[k + 1].first, k) << size;
    EXPECT_EQ(content, payload_copy(size, ClipFormat::Html)) << "the content is only borrowed";
  }
}

TEST(ClipboardSendCopy, ChannelThatClosesOrRefusesMidSendEndsTheCopyWithoutEnd) {
  for (bool closes : {true, false}) {
    LogCapture logs;
    FakeChannel channel;
    if (closes) {
      // The channel closes once the first frame went.
      channel.on_binary = [&](std::size_t sent) {
        if (sent == 1) channel.state = webrtc::DataChannelState::Closed;
        return common::ok();
      };
    } else {
      channel.on_binary = [](std::size_t sent) {
        return sent == 1 ? common::Status(common::Error("refused")) : common::ok();
      };
    }
    send_one(channel, payload_copy(40'000), 9);
    EXPECT_EQ(channel.binary_sizes(), std::vector<std::size_t>{16'384}) << closes;
    EXPECT_EQ(channel.messages(), (std::vector<Message>{clip(9, ClipFormat::Text, 40'000, std::nullopt)})) << closes;
    auto closed = logs.with_message("clipboard channel closed mid-send");
    ASSERT_EQ(closed.size(), 1u) << closes;
    EXPECT_EQ(closed[0].level, common::logging::Level::Debug);
    EXPECT_EQ(closed[0].field("seq"), "9");
    EXPECT_TRUE(logs.with_message("clipboard copy sent to the viewer").empty()) << closes;
  }
}

TEST(ClipboardSendCopy, HeaderThatCannotBeSentIsFollowedByNothing) {
  LogCapture logs;
  FakeChannel channel;
  channel.refuse_text = [](std::string_view text) { return text.starts_with(R"({"t":"clip")"); };
  send_one(channel, payload_copy(20'000), 4);
  EXPECT_TRUE(channel.sent.empty());
  auto failed = logs.with_message("could not send a clipboard message");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, common::logging::Level::Debug);
  EXPECT_EQ(failed[0].field("err"), "the channel is closed");
  EXPECT_TRUE(logs.with_message("clipboard copy sent to the viewer").empty());
  EXPECT_TRUE(logs.with_message("clipboard channel closed mid-send").empty());
}

TEST(ClipboardSendCopy, EndThatCannotBeSentIsLoggedAndTheCopyCountsAsSent) {
  LogCapture logs;
  FakeChannel channel;
  channel.refuse_text = [](std::string_view text) { return text.starts_with(R"({"t":"end")"); };
  send_one(channel, payload_copy(5), 4);
  EXPECT_EQ(channel.binary_sizes(), std::vector<std::size_t>{5});
  EXPECT_EQ(logs.with_message("could not send a clipboard message").size(), 1u);
  EXPECT_EQ(logs.with_message("clipboard copy sent to the viewer").size(), 1u);
}

TEST(ClipboardSendCopy, TwoCopiesStartedTogetherNeverInterleave) {
  FakeChannel channel;
  // Each frame waits in the queue until it goes, and the other sender runs meanwhile.
  ClipContent first{std::vector<std::uint8_t>(40'000, 'a'), std::nullopt, ClipFormat::Text};
  ClipContent second{std::vector<std::uint8_t>(40'000, 'b'), "b", ClipFormat::Text};
  asio::io_context io;
  // The outbound task's copy and a release re-send, on the same channel.
  asio::co_spawn(io, service::send_copy(channel, first, 1), test::rethrow);
  asio::co_spawn(io, service::send_copy(channel, second, 7), test::rethrow);
  io.run();
  std::vector<std::string> order;
  for (const auto& f : channel.sent) order.push_back(f.is_text ? f.text.substr(0, 12) : std::string(1, f.first));
  EXPECT_EQ(order, (std::vector<std::string>{R"({"t":"clip",)", "a", "a", "a", R"({"t":"end",")", R"({"t":"clip",)",
                                             "b", "b", "b", R"({"t":"end",")"}));
  EXPECT_EQ(channel.messages()[1], end(1));
  EXPECT_EQ(channel.messages()[3], end(7));
}

TEST(ClipboardSendCopy, HeaderLeavesTheTextOutOnlyWhenItWouldNotFitOneMessage) {
  const std::string fragment = "<b>x</b>";
  ClipContent probe{std::vector<std::uint8_t>(fragment.begin(), fragment.end()), std::string(), ClipFormat::Html};
  const std::size_t overhead = service::copy_header(probe, 1).size();
  const std::size_t fits = 65'535 - overhead;
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"65,535 bytes", std::string(fits, 'a'), true},
      {"65,536 bytes", std::string(fits + 1, 'a'), false},
      {"20,000 escaped control characters", std::string(20'000, '\x01'), false},
  };
  for (const auto& c : cases) {
    FakeChannel channel;
    ClipContent content{probe.data, c.text, ClipFormat::Html};
    send_one(channel, content, 1);
    ASSERT_EQ(channel.sent.size(), 3u) << c.name;
    const std::string& header = channel.sent[0].text;
    EXPECT_LE(header.size(), 65'535u) << c.name;
    if (c.kept) {
      EXPECT_EQ(header.size(), 65'535u) << c.name;
    }
    auto m = read_message(header);
    ASSERT_TRUE(m) << c.name;
    auto expected = c.kept ? std::optional<std::string>(c.text) : std::nullopt;
    EXPECT_EQ(*m, clip(1, ClipFormat::Html, fragment.size(), expected)) << c.name;
    EXPECT_EQ(channel.binary_sizes(), std::vector<std::size_t>{fragment.size()}) << c.name;
  }
}

// ---- forward_copies ---------------------------------------------------------------------------

TEST(ClipboardForwardCopies, NumbersEverySnapshotAndRefusesOversizedCopies) {
  LogCapture logs;
  auto state = std::make_shared<ClipboardState>();
  auto channel = std::make_shared<FakeChannel>();
  std::vector<ClipContent> snapshots;
  snapshots.push_back(payload_copy(kMaxClipboardBytes));
  snapshots.push_back(payload_copy(kMaxClipboardBytes + 1));
  snapshots.push_back(text_copy("hi"));
  forward(std::move(snapshots), state, channel);

  EXPECT_EQ(channel->messages(),
            (std::vector<Message>{clip(1, ClipFormat::Text, kMaxClipboardBytes, std::nullopt), end(1),
                                  Message{Message::Refused{2, "the clipboard holds more than 32 MB"}},
                                  clip(3, ClipFormat::Text, 2, "hi"), end(3)}));
  auto sizes = channel->binary_sizes();
  EXPECT_EQ(sizes.size(), 2'049u);  // 2,048 full frames, then "hi"
  EXPECT_EQ(state->last_seq.load(), 3u);
  auto refused = logs.with_message("clipboard copy not sent");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("seq"), "2");
  EXPECT_EQ(refused[0].field("reason"), "the clipboard holds more than 32 MB");
  auto finished = logs.with_message("clipboard watcher finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].level, common::logging::Level::Debug);
}

TEST(ClipboardForwardCopies, SharingOffRefusesEveryCopyUnderItsOwnNumber) {
  auto state = std::make_shared<ClipboardState>(Switches{.outbound = false});
  auto channel = std::make_shared<FakeChannel>();
  forward({text_copy("one"), text_copy("password: hunter2")}, state, channel);
  const std::string off = "clipboard sharing is off in this direction";
  EXPECT_EQ(channel->messages(), (std::vector<Message>{Message{Message::Refused{1, off}}, Message{Message::Refused{2, off}}}));
  EXPECT_FALSE(state->held_copy.lock()->has_value());
}

TEST(ClipboardForwardCopies, SecondHoldReplacesTheFirstAndBothAreAnnounced) {
  LogCapture logs;
  auto state = std::make_shared<ClipboardState>();
  auto channel = std::make_shared<FakeChannel>();
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
  forward({text_copy("password: hunter2"), text_copy(key)}, state, channel);
  EXPECT_EQ(channel->messages(),
            (std::vector<Message>{Message{Message::Held{1, "a password or connection string", 17}},
                                  Message{Message::Held{2, "a private key", key.size()}}}));
  EXPECT_TRUE(channel->binary_sizes().empty());
  EXPECT_EQ(*state->held_copy.lock(), text_copy(key));
  auto held = logs.with_message("holding a clipboard copy: it looks like a credential");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].level, common::logging::Level::Info);
  EXPECT_EQ(held[1].field("seq"), "2");
  EXPECT_EQ(held[1].field("kind"), "a private key");
  EXPECT_EQ(held[1].field("bytes"), std::to_string(key.size()));
  EXPECT_FALSE(logs.contains("hunter2")) << "a held copy never reaches the log";
}

TEST(ClipboardForwardCopies, PoisonedHeldSlotStoresNothingButStillAnnounces) {
  auto state = std::make_shared<ClipboardState>();
  state->held_copy.mark_poisoned();
  auto channel = std::make_shared<FakeChannel>();
  forward({text_copy("password: hunter2")}, state, channel);
  EXPECT_EQ(channel->messages(), (std::vector<Message>{Message{Message::Held{1, "a password or connection string", 17}}}));
  EXPECT_FALSE(state->held_copy.lock()->has_value());
}

TEST(ClipboardForwardCopies, GuardOffSendsCredentialLookingCopies) {
  auto state = std::make_shared<ClipboardState>(Switches{.guard_secrets = false});
  auto channel = std::make_shared<FakeChannel>();
  forward({text_copy("password: hunter2")}, state, channel);
  EXPECT_EQ(channel->messages(), (std::vector<Message>{clip(1, ClipFormat::Text, 17, "password: hunter2"), end(1)}));
}

TEST(ClipboardRefusalReason, TextsAreTheWireReasons) {
  EXPECT_EQ(service::to_string(service::TooLarge{}), "the clipboard holds more than 32 MB");
  EXPECT_EQ(service::to_string(service::SharingOff{}), "clipboard sharing is off in this direction");
  EXPECT_EQ(service::to_string(service::LooksLike{secrets::SecretKind::SignedToken}),
            "it looks like a signed token (JWT)");
}

TEST(ClipboardFinishIncoming, GivesTheContentOnlyWhenExactlyTheAnnouncedBytesArrived) {
  auto incoming = [](std::size_t received, std::uint64_t announced) {
    return IncomingCopy{std::vector<std::uint8_t>(received, 'z'), "alt", 4, announced, ClipFormat::Html};
  };
  EXPECT_EQ(service::finish_incoming(incoming(3, 3)),
            (ClipContent{std::vector<std::uint8_t>(3, 'z'), "alt", ClipFormat::Html}));
  EXPECT_EQ(service::finish_incoming(incoming(0, 0)), (ClipContent{{}, "alt", ClipFormat::Html}));
  EXPECT_FALSE(service::finish_incoming(incoming(2, 3)));
  EXPECT_FALSE(service::finish_incoming(incoming(4, 3)));
}

}  // namespace
}  // namespace clipboard
