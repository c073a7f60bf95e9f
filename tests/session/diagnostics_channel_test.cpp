// The diagnostics channel over a recording fake channel: which messages are answered, the exact
// progress and result texts, how results are cut, and what a refused send stops.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log_bounds.h"
#include "diagnostics/run_command.h"
#include "session/diagnostics_channel.h"
#include "support/await.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using diagnostics::DiagnosticsCommand;
using Json = nlohmann::json;

// Records every send it is asked for; refuses the ones whose position (from 0) is listed.
struct FakeChannel {
  // The blocked-probe test reads sent() on its own thread while the runtime's worker is still
  // handling the request, so the lists need a lock.
  std::mutex mutex;
  std::vector<std::string> attempts;
  std::vector<std::string> delivered;
  std::vector<std::size_t> refuse;

  // The returned function refers back to this object, so the channel must outlive every handler
  // given the sender.
  session::SendText sender() {
    return [this](std::string text) -> common::Status {
      std::lock_guard lock(mutex);
      // Positions count refused attempts as well as delivered ones, so refuse = {2} means the
      // third send asked for, whatever happened to the first two.
      const std::size_t at = attempts.size();
      attempts.push_back(text);
      for (auto r : refuse)
        if (r == at) return common::Error("the channel is closed");
      delivered.push_back(std::move(text));
      return common::ok();
    };
  }
  // Returns a copy made under the lock, so a caller can go through it while more sends arrive.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex);
    return delivered;
  }
};

// The result is a by-value parameter and so lives in the coroutine's frame. It is given at once,
// without a wait.
asio::awaitable<common::Result<std::string>> give(common::Result<std::string> result) { co_return result; }

// A command runner that answers every command with `result` and notes what it was asked.
struct FakeRun {
  // Shared, so copies of the runner all write to the one list that the test reads afterwards.
  std::shared_ptr<std::vector<DiagnosticsCommand>> asked = std::make_shared<std::vector<DiagnosticsCommand>>();
  common::Result<std::string> result;

  // Captures copies of the list pointer and the result, so the runner stays usable independently
  // of the FakeRun it came from.
  session::RunDiagnostics runner() const {
    auto a = asked;
    auto r = result;
    return [a, r](DiagnosticsCommand c) {
      a->push_back(c);
      return give(r);
    };
  }
};

// The bytes are the same for both kinds of message; only the flag tells text from binary.
webrtc::DataChannelMessage text_message(std::string text, bool is_string = true) {
  return webrtc::DataChannelMessage{is_string, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Gives a void operation a result of 0, so it can be passed where an awaitable with a value is
// wanted.
asio::awaitable<int> finished(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return 0;
}

// One message handled to its end over the fake channel.
void handle(FakeChannel& channel, const FakeRun& run, webrtc::DataChannelMessage message) {
  test_support::await(finished(session::on_diagnostics_message(channel.sender(), run.runner(), std::move(message))));
}

// The JSON library sorts object keys, so the request goes out as cmd, id, t. The handler must
// therefore not depend on "t" coming first.
std::string request(const std::string& cmd, const std::string& id = "r1") {
  return Json{{"t", "dx"}, {"id", id}, {"cmd", cmd}}.dump();
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The "dxr" messages of a reply: every one in seq order with the same total; their payloads joined.
struct Reply {
  std::vector<std::size_t> piece_bytes;
  std::string joined;
  bool ok = false;
};
// Two passes are needed: the total in each piece can be compared with the number of pieces only
// once all of them have been counted. Progress messages are skipped in both passes.
Reply reply_of(const std::vector<std::string>& sent, const std::string& id) {
  Reply reply;
  std::size_t seq = 0;
  for (const auto& text : sent) {
    auto m = Json::parse(text);
    if (m["t"] != "dxr") continue;
    EXPECT_EQ(m["id"], id);
    EXPECT_EQ(m["seq"], seq++);
    reply.ok = m["ok"];
    // This is the size after JSON parsing, so the limit is checked on the result's own bytes and
    // not on the longer escaped form.
    reply.piece_bytes.push_back(m["payload"].get<std::string>().size());
    reply.joined += m["payload"].get<std::string>();
  }
  for (const auto& text : sent) {
    auto m = Json::parse(text);
    if (m["t"] == "dxr") EXPECT_EQ(m["total"], reply.piece_bytes.size());
  }
  return reply;
}

}  // namespace

// A cut moves back to the start of a character. For 3-byte characters 5,461 fit, giving 5,461 × 3
// = 16,383 bytes, and 10,922 of them make two such pieces. For 4-byte ones 8,193 × 4 = 32,772,
// which is 16,384 twice and 4 left over. An "é" starting at byte 16,383 would end past the limit,
// so it moves whole to the next piece.
TEST(DiagnosticsChannel, ResultsAreCutIntoPiecesOfAtMost16384BytesBetweenCharacters) {
  struct Case {
    std::string name;
    std::string text;
    // Expected payload sizes in order. An empty result still has one piece of 0 bytes, which is
    // how the viewer learns that the reply is complete.
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"16,384 ASCII bytes", std::string(16384, 'a'), {16384}},
      {"16,385 ASCII bytes", std::string(16385, 'a'), {16384, 1}},
      {"3-byte characters", repeated("€", 10922), {16383, 16383}},
      {"4-byte characters", repeated("😀", 8193), {16384, 16384, 4}},
      {"a 2-byte character that would cross the limit", std::string(16383, 'a') + "é", {16383, 2}},
      {"an empty result", "", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel channel;
    FakeRun run{.result = c.text};
    handle(channel, run, text_message(request("inventory")));
    auto reply = reply_of(channel.sent(), "r1");
    EXPECT_EQ(reply.piece_bytes, c.pieces);
    EXPECT_EQ(reply.joined, c.text);
    EXPECT_TRUE(reply.ok);
  }
}

TEST(DiagnosticsChannel, ExactProgressAndResultTextsAndTheRequestLine) {
  test_support::LogCapture logs;
  FakeChannel channel;
  FakeRun run{.result = std::string(R"([{"title":"a \"b\" —"}])")};
  // The keys are in another order and there is an extra one, and the request is still accepted.
  handle(channel, run, text_message(R"({"cmd":"android","extra":[1,2],"id":"r-7","t":"dx"})"));
  // Compared as whole strings, so the key order is fixed too. Quotes and backslashes are escaped,
  // while the dash stays as plain UTF-8.
  EXPECT_EQ(channel.sent(),
            (std::vector<std::string>{R"({"t":"dxp","id":"r-7","message":"running, expect up to 25s"})",
                                      R"({"t":"dxr","id":"r-7","seq":0,"total":1,"ok":true,"payload":"[{\"title\":\"a \\\"b\\\" —\"}]"})"}));
  auto requested = logs.with_message("diagnostics requested by viewer");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].level, common::logging::Level::Info);
  EXPECT_EQ(requested[0].target, "velkarion_connect_agent::session");
  EXPECT_EQ(requested[0].field("command"), "Android");
  EXPECT_EQ(requested[0].field("id"), "r-7");
}

// A command may be a string or an object with the command as its one key and null as its value. An
// empty id is valid and comes back unchanged.
TEST(DiagnosticsChannel, EachCommandFormIsRunWithItsAnnouncedTimeAndLogName) {
  struct Case {
    std::string message;
    DiagnosticsCommand command;
    // The number as it stands in the progress text, without the "s" that follows it.
    std::string seconds;
    std::string log_name;
    std::string id;
  } cases[] = {
      {request("inventory"), DiagnosticsCommand::Inventory, "2", "Inventory", "r1"},
      {request("android"), DiagnosticsCommand::Android, "25", "Android", "r1"},
      {request("serial"), DiagnosticsCommand::Serial, "15", "Serial", "r1"},
      {request("event_log"), DiagnosticsCommand::EventLog, "6", "EventLog", "r1"},
      {request("apple"), DiagnosticsCommand::Apple, "3", "Apple", "r1"},
      {request("network", ""), DiagnosticsCommand::Network, "5", "Network", ""},
      {R"({"t":"dx","id":"o","cmd":{"inventory":null}})", DiagnosticsCommand::Inventory, "2", "Inventory", "o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test_support::LogCapture logs;
    FakeChannel channel;
    FakeRun run{.result = std::string("{}")};
    handle(channel, run, text_message(c.message));
    // Comparing the whole list also proves that the command ran once and not twice.
    EXPECT_EQ(*run.asked, std::vector<DiagnosticsCommand>{c.command});
    auto sent = channel.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"t":"dxp","id":")" + c.id + R"(","message":"running, expect up to )" + c.seconds + R"(s"})");
    EXPECT_EQ(Json::parse(sent[1])["id"], c.id);
    auto requested = logs.with_message("diagnostics requested by viewer");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].field("command"), c.log_name);
  }
}

TEST(DiagnosticsChannel, ABinaryRequestIsAnsweredLikeAText) {
  FakeChannel channel;
  FakeRun run{.result = std::string("[]")};
  handle(channel, run, text_message(request("apple", "bin"), false));
  EXPECT_EQ(*run.asked, std::vector<DiagnosticsCommand>{DiagnosticsCommand::Apple});
  EXPECT_EQ(reply_of(channel.sent(), "bin").joined, "[]");
}

TEST(DiagnosticsChannel, UnrecognisedMessagesGetNoAnswerAndOneDebugLine) {
  // Most cases change one thing in a valid request: the type tag, the id or the command. Names are
  // case-sensitive, and the object form needs exactly one known key whose value is null, so 1, {}
  // or a second key rule it out.
  const std::string cases[] = {
      "not json",
      "[1,2]",
      R"("dx")",
      R"({"id":"1","cmd":"inventory"})",
      R"({"t":"dxp","id":"1","cmd":"inventory"})",
      R"({"t":"DX","id":"1","cmd":"inventory"})",
      R"({"t":["dx"],"id":"1","cmd":"inventory"})",
      R"({"t":"dx","cmd":"inventory"})",
      R"({"t":"dx","id":7,"cmd":"inventory"})",
      R"({"t":"dx","id":"1"})",
      R"({"t":"dx","id":"1","cmd":null})",
      R"({"t":"dx","id":"1","cmd":"disk"})",
      R"({"t":"dx","id":"1","cmd":"Inventory"})",
      R"({"t":"dx","id":"1","cmd":["inventory"]})",
      R"({"t":"dx","id":"1","cmd":{"inventory":1}})",
      R"({"t":"dx","id":"1","cmd":{"inventory":{}}})",
      R"({"t":"dx","id":"1","cmd":{"inventory":null,"x":null}})",
      R"({"t":"dx","id":"1","cmd":{}})",
      R"({"t":"dx","id":"1","cmd":{"disk":null}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    test_support::LogCapture logs;
    FakeChannel channel;
    FakeRun run{.result = std::string("[]")};
    handle(channel, run, text_message(text));
    // Looks at attempts and not at deliveries, so even a progress message would fail the test.
    EXPECT_TRUE(channel.attempts.empty());
    EXPECT_TRUE(run.asked->empty());
    auto events = logs.events();
    // Counts all events, so the debug line must be the only one, with no request line beside it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, common::logging::Level::Debug);
    EXPECT_EQ(events[0].message, "ignoring an unrecognised diagnostics message");
  }
}

TEST(DiagnosticsChannel, BytesThatAreNotUtf8AreDroppedWithoutALogLine) {
  for (bool is_string : {true, false}) {
    test_support::LogCapture logs;
    FakeChannel channel;
    FakeRun run{.result = std::string("[]")};
    // A valid request but for one byte that no UTF-8 text holds.
    std::string text = std::string(R"({"t":"dx","id":")") + '\xff' + R"(","cmd":"inventory"})";
    // The byte 0xff cannot occur in UTF-8, so the message is dropped as text before it counts as
    // an unrecognised request. Hence there is not even the debug line that the test above expects,
    // for either kind of message.
    handle(channel, run, text_message(text, is_string));
    EXPECT_TRUE(channel.attempts.empty());
    EXPECT_TRUE(run.asked->empty());
    EXPECT_TRUE(logs.events().empty()) << logs.text();
  }
}

TEST(DiagnosticsChannel, ARefusedProgressMessageStillRunsTheCommandAndSendsEveryPiece) {
  test_support::LogCapture logs;
  FakeChannel channel;
  // Refuses the first send, which is the progress message; the pieces that follow are accepted.
  channel.refuse = {0};
  FakeRun run{.result = std::string(20000, 'x')};
  handle(channel, run, text_message(request("serial")));
  auto reply = reply_of(channel.sent(), "r1");
  // The 20,000 bytes are cut into 16,384 and the remaining 3,616.
  EXPECT_EQ(reply.piece_bytes, (std::vector<std::size_t>{16384, 3616}));
  // One refused progress message and two pieces: the refusal is not retried and does not end the
  // reply.
  EXPECT_EQ(channel.attempts.size(), 3u);
  EXPECT_TRUE(logs.with_message("diagnostics channel closed mid-reply").empty());
  for (const auto& e : logs.events()) EXPECT_LT(e.level, common::logging::Level::Warn) << e.line;
}

TEST(DiagnosticsChannel, AFailedCommandIsWarnedAndSentAsTheErrorTextWithOkFalse) {
  test_support::LogCapture logs;
  FakeChannel channel;
  // The text is 25 + 17,000 = 17,025 bytes, just over one piece, so errors are shown to be cut the
  // same way as results.
  const std::string error = "enumerating serial ports " + std::string(17000, 'e');
  FakeRun run{.result = common::Error(error)};
  handle(channel, run, text_message(request("serial")));
  auto reply = reply_of(channel.sent(), "r1");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.piece_bytes.size(), 2u);
  EXPECT_EQ(reply.joined, error);
  auto warned = logs.with_message("diagnostics failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, common::logging::Level::Warn);
  EXPECT_EQ(warned[0].field("command"), "Serial");
  // The viewer gets the whole text; the log line a bounded part of it, with its length.
  EXPECT_EQ(warned[0].field("err"), common::logging::bounded_text(error));
}

TEST(DiagnosticsChannel, APieceThatCannotBeSentEndsTheReply) {
  test_support::LogCapture logs;
  FakeChannel channel;
  channel.refuse = {2};  // the progress message, piece 0, then piece 1 of 3 fails
  // 40,000 bytes make three pieces: 16,384, 16,384 and 7,232.
  FakeRun run{.result = std::string(40000, 'x')};
  handle(channel, run, text_message(request("inventory")));
  // The failed piece is the last attempt: piece 2 is not tried, since a reply with a gap could not
  // be joined by the viewer.
  ASSERT_EQ(channel.attempts.size(), 3u);
  EXPECT_EQ(Json::parse(channel.attempts[2])["seq"], 1);
  EXPECT_EQ(Json::parse(channel.attempts[2])["total"], 3);
  auto closed = logs.with_message("diagnostics channel closed mid-reply");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, common::logging::Level::Debug);
}

namespace {

// A command that takes a while, as a real one does: the reply must not start before it ends, nor the
// handler end before its reply is out.
asio::awaitable<common::Result<std::string>> slow(std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return text;
}

// The sender and runner are by-value parameters, so they stay in this coroutine's frame across
// every wait in the loop.
asio::awaitable<void> deliver_in_turn(session::SendText send, session::RunDiagnostics run,
                                      std::vector<webrtc::DataChannelMessage> messages) {
  // As the adapter does: the next message only once the previous one's operation has finished.
  for (auto& m : messages) co_await session::on_diagnostics_message(send, run, std::move(m));
}

}  // namespace

// A result whose piece the channel cannot carry (escaping or a long id made it too large) is answered
// with one failed piece that says so, and a WARN names the channel and the size; an id too long to
// come back at all leaves the answer without one.
TEST(DiagnosticsChannel, AResultTooLargeForOneMessageIsAnsweredWithAFailure) {
  struct Case {
    const char* what;
    std::string id;
    std::string result;
    // The id expected in the failure answer. It is empty where the request's own id would not
    // leave room for that answer.
    std::string answered_id;
  };
  const std::string long_id(60'000, 'i');
  const Case cases[] = {
      {"control characters that escaping makes six times longer", "r1", "ok " + std::string(16'000, '\x01'), "r1"},
      {"a long id beside a full piece", long_id, std::string(16'384, 'a'), long_id},
      {"an id that alone fills a message", std::string(65'500, 'i'), "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture logs;
    FakeChannel channel;
    FakeRun run{.result = c.result};
    handle(channel, run, text_message(request("inventory", c.id)));
    const auto sent = channel.sent();
    ASSERT_FALSE(sent.empty());
    // The failure is the last message sent; a progress message may come before it.
    const Json answer = Json::parse(sent.back());
    EXPECT_EQ(answer["t"], "dxr");
    EXPECT_EQ(answer["id"], c.answered_id);
    EXPECT_EQ(answer["seq"], 0);
    EXPECT_EQ(answer["total"], 1);
    EXPECT_EQ(answer["ok"], false);
    // Finding the text at position 0 is a prefix test, so the size that follows in the brackets is
    // left open.
    EXPECT_EQ(answer["payload"].get<std::string>().rfind("the answer is too large to send (", 0), 0u) << answer["payload"];
    // No successful piece may have gone out as well, or the viewer would see two contradicting
    // answers to one request.
    for (const auto& m : sent) EXPECT_NE(Json::parse(m)["t"] == "dxr" && Json::parse(m)["ok"] == true, true);
    auto warned = logs.with_message("a reply is larger than the data channel carries");
    // At least one warning, not exactly one, since a very long id can make more than one message
    // of the same reply too large.
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0].level, common::logging::Level::Warn);
    EXPECT_EQ(warned[0].field("label"), "diagnostics");
  }
}

TEST(DiagnosticsChannel, TheSecondRequestIsAnsweredAfterTheFirstRepliesLastPiece) {
  FakeChannel channel;
  session::RunDiagnostics run = [](DiagnosticsCommand c) {
    // The 20,000-byte result takes two pieces, so the order below also shows that nothing slips in
    // between the pieces of one reply.
    return slow(c == DiagnosticsCommand::Inventory ? std::string(20000, 'i') : std::string("[]"));
  };
  std::vector<webrtc::DataChannelMessage> messages;
  messages.push_back(text_message(request("inventory", "first")));
  messages.push_back(text_message(request("network", "second")));
  // Returns only when both requests have been handled, so the list of sends is final when it is
  // read.
  test_support::await(finished(deliver_in_turn(channel.sender(), run, std::move(messages))));
  std::vector<std::string> order;
  for (const auto& text : channel.sent()) {
    auto m = Json::parse(text);
    order.push_back(m["t"].get<std::string>() + " " + m["id"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"dxp first", "dxr first", "dxr first", "dxp second", "dxr second"}));
}

// The blocking part of a command holds a thread of the blocking pool, never the runtime's only worker.
TEST(DiagnosticsChannel, ABlockedSerialProbeLeavesTheRuntimeWorkerFree) {
  std::promise<void> release;
  // A shared future can be waited on through a copy or a reference by whichever thread runs the
  // probe, and the test thread alone releases it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> probing{false};
  diagnostics::Probes probes;
  probes.list_serial_ports = [] {
    return common::Result<std::vector<devices::serial::SerialPortEntry>>(
        std::vector<devices::serial::SerialPortEntry>{{"COM9"}});
  };
  // The probe captures local variables by reference, so they must live until the worker has been
  // joined.
  probes.probe_serial_port = [&](const std::string& port,
                                 std::uint64_t) -> common::Result<devices::serial::SerialProbe> {
    probing = true;
    // Blocks its thread outright instead of suspending a coroutine, as a real serial probe would.
    released.wait();
    return devices::serial::SerialProbe{port, 115200, 1.0f, devices::serial::BoardFamily::Esp32, "boot", {}};
  };
  session::RunDiagnostics run = [probes](DiagnosticsCommand c) { return diagnostics::run_command(c, probes); };

  FakeChannel channel;
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
  // With a single worker, a probe that ran on it would stop the ticker as well, which is what the
  // test looks for.
  common::Runtime runtime(1, 2);
  // This coroutine keeps using the lambda's captures after it has started, so the lambda is a
  // named local that outlives it.
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  std::thread worker([&] {
    auto both = [&]() -> asio::awaitable<int> {
      // Spawned on the executor that also runs the handler, so ticks are counted only while that
      // worker is free.
      asio::co_spawn(co_await asio::this_coro::executor, ticker(), asio::detached);
      co_await session::on_diagnostics_message(channel.sender(), run, text_message(request("serial")));
      // Set once the reply is out. The ticker sees it after its current wait and ends.
      done = true;
      co_return 0;
    };
    runtime.block_on(both());
  });
  ASSERT_TRUE(test_support::eventually([&] { return probing.load(); }));
  // Read after the probe is known to be blocked, so the four further ticks asked for below must
  // happen during the block.
  const int before = ticks;
  EXPECT_TRUE(test_support::eventually([&] { return ticks > before + 3; })) << "the worker was held up";
  EXPECT_EQ(channel.sent().size(), 1u) << "only the progress message while the probe runs";
  // Has to come before join(): the worker waits for the handler, and the handler waits for the
  // probe.
  release.set_value();
  worker.join();
  auto reply = reply_of(channel.sent(), "r1");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(Json::parse(reply.joined)[0]["port"], "COM9");
}
