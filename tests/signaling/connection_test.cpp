// The connection task against real WebSocket servers on 127.0.0.1 (plain and TLS with a test CA):
// back-off, events, queue order across reconnects, frames in and out, handshake refusals and trust.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/log.h"
#include "signaling/connection.h"
#include "signaling/messages.h"
#include "signaling/trust_roots.h"
#include "signaling/ws_test_server.h"
#include "support/eventually.h"

namespace signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Mode;
using testing::TestServer;

// ---- log capture ----

struct Line {
  common::logging::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
  std::string text;  // the formatted line
};

// Keeps only the events of the signaling target, so that tests can compare exact line counts. The
// runtime threads write while the test thread reads, which is why the lines are behind a mutex.
class CaptureSink : public common::logging::Sink {
 public:
  void write(const common::logging::Event& e) override {
    if (e.target != "velkarion_connect_agent::signaling") return;
    Line l{e.level, std::string(e.message), {}, common::logging::format_line(e, false)};
    if (std::getenv("VCA_TEST_ECHO_LOG")) std::fprintf(stderr, "%s\n", l.text.c_str());
    for (const auto& f : e.fields) l.fields[f.name] = f.value;
    // Taken after the line is built, so formatting and the optional echo run outside the lock.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(l));
  }
  // Returns a copy, so a caller can walk the lines while the task goes on logging; a later call
  // may show more of them.
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Must not hold `mutex_` itself: lines() locks it, and a std::mutex cannot be locked twice by
  // one thread.
  std::vector<Line> with(std::string_view message) {
    std::vector<Line> out;
    for (auto& l : lines())
      if (l.message == message) out.push_back(l);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// ---- a clock the test controls ----

// Records every back-off wait and lets it pass only while permits remain (unlimited by default).
class FakeSleep {
 public:
  // Replaces the number of waits that may still pass. Set it before the client starts if the first
  // waits are to be counted; any negative number means unlimited.
  void limit(int permits) { permits_ = permits; }
  // Useful only after limit(): added to the unlimited -1, one permit would give 0 and block the
  // next wait.
  void permit(int more = 1) { permits_ += more; }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // The returned function points back at this object, so the FakeSleep has to outlive the client
  // that uses it. The coroutine reads `this` through the lambda, so the function object too must
  // stay alive while a wait is suspended.
  std::function<asio::awaitable<void>(std::chrono::nanoseconds)> fn() {
    return [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        // Recorded before a permit is looked for, so a wait that is being held back already shows
        // in waits(). With limit(7) the eighth wait appears there and stays pending.
        waits_.push_back(d);
      }
      asio::steady_timer poll(co_await asio::this_coro::executor);
      for (;;) {
        int p = permits_.load();
        if (p < 0) co_return;  // unlimited
        // The exchange takes one permit only if the count is still the one just read. If permit()
        // changed it in between, nothing is taken and the next turn of the loop tries again.
        if (p > 0 && permits_.compare_exchange_strong(p, p - 1)) co_return;
        poll.expires_after(2ms);
        // Suspends the coroutine instead of blocking a runtime thread, so other work on the
        // executor goes on while permits are at 0.
        co_await poll.async_wait(asio::use_awaitable);
      }
    };
  }

 private:
  std::atomic<int> permits_{-1};
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> waits_;
};

using test_support::eventually;

uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

// The connection task on two runtime threads, with the fake clock.
class Client {
 public:
  Client(std::string url, FakeSleep& sleep, std::vector<std::string> extra_roots = {}, uint64_t seed = 1,
         std::chrono::seconds connect_limit = 15s, std::chrono::seconds answer_limit = 15s) {
    ConnectionOptions options;
    options.connect_limit = connect_limit;
    options.answer_limit = answer_limit;
    options.sleep = sleep.fn();
    // Shared, because a std::function may be copied and the copies must draw from one sequence.
    // The fixed seed makes that sequence the same in each run.
    auto rng = std::make_shared<std::mt19937_64>(seed);
    options.random = [rng] { return (*rng)(); };
    options.extra_root_pems = std::move(extra_roots);
    auto [tx, rx] = spawn(io_.get_executor(), std::move(url), std::move(options));
    sender.emplace(std::move(tx));
    events = std::move(rx);
    // Started last, so `sender` and `events` are in place before these threads run any of the
    // task's work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Client() {
    // Stops the context without waiting for the task to end, since it may sit in a back-off wait
    // that has no permit left. The joins then make sure no thread still uses the members when they
    // are destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The next event within the limit; nothing on time-out or at the end of the events.
  std::optional<SignalingEvent> next(std::chrono::seconds limit = 30s) { return events.receive_for(limit); }

  // Declared first, destroyed last: the task's pending work goes before the queues' ends do.
 private:
  asio::io_context io_;
  std::vector<std::thread> threads_;

 public:
  // Optional so that a test can drop the last sender with reset() while the client and its threads
  // live on.
  std::optional<SignalingSender> sender;
  EventReceiver events;
};

// Accepts TCP connections and never says a word on them, as a half-open proxy does.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Queued before the thread starts; with no work pending, run() would return at once and
    // nothing would be accepted.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  // Each accepted connection starts the next accept, so one is pending at a time. An error ends
  // the chain.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      // Dropping the socket here would close it, and the peer would see a disconnect instead of
      // silence.
      held_.push_back(std::move(socket));  // kept open, never read
      ++accepted_;
      accept();
    });
  }
  // Declared before the acceptor and the sockets, which are tied to it and so must be destroyed
  // first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

bool is_connected(const std::optional<SignalingEvent>& e) { return e && std::holds_alternative<Connected>(*e); }
bool is_lost(const std::optional<SignalingEvent>& e) { return e && std::holds_alternative<Lost>(*e); }
// The pointer leads into the event passed in. Keep that event in a variable while reading the
// envelope; with a temporary, as in message_of(client.next()), only a null check within the same
// expression is valid.
const Envelope* message_of(const std::optional<SignalingEvent>& e) {
  if (!e || !std::holds_alternative<Message>(*e)) return nullptr;
  return &std::get<Message>(*e).envelope;
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    common::logging::uninstall();
    sink_ = std::make_shared<CaptureSink>();
    // The trace filter lets all levels through, so a test that counts lines also catches
    // unexpected debug output.
    common::logging::install(*common::logging::Filter::parse("trace"), sink_);
  }
  // Runs after the test body's locals are gone, so a client's threads have been joined before the
  // sink is taken out.
  void TearDown() override { common::logging::uninstall(); }

  static std::string ws_url(const TestServer& s, std::string_view path = "/ws") {
    return "ws://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
  }

  std::shared_ptr<CaptureSink> sink_;
  FakeSleep sleep_;
};

TEST_F(Connection, NoServerBacksOffToFifteenSecondsAndProducesNoEvent) {
  // Seven waits pass and the eighth is held, so the task stops after its eighth failed attempt and
  // the lists below stand still.
  sleep_.limit(7);
  Client client("ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws", sleep_);
  ASSERT_TRUE(eventually([&] { return sleep_.waits().size() >= 8; }));
  auto failed = sink_->with("signaling connect failed");
  ASSERT_GE(failed.size(), 8u);
  const int64_t bases[] = {500, 1000, 2000, 4000, 8000, 15000, 15000, 15000};
  auto waits = sleep_.waits();
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(failed[i].level, common::logging::Level::Warn);
    EXPECT_EQ(failed[i].fields["backoff_ms"], std::to_string(bases[i]));
    EXPECT_FALSE(failed[i].fields["err"].empty());
    // The wait is the base with jitter, from half of it up to but not including one and a half
    // times it. For i = 3 the base is 4000 ms and the wait lies in [2000, 6000) ms. Doubling 8000
    // would give 16000, which the cap holds at 15000.
    EXPECT_GE(waits[i], std::chrono::milliseconds(bases[i]) / 2) << i;
    EXPECT_LT(waits[i], std::chrono::milliseconds(bases[i]) * 3 / 2) << i;
  }
  // A failed attempt shows in the log but not in the events: Lost is for a connection that had
  // been reported as Connected.
  EXPECT_EQ(client.events.queued(), 0u);
}

TEST_F(Connection, ServerThatClosesAtOnceGivesConnectedClosedLostWithoutGrowingTheBase) {
  TestServer server({Mode::CloseAtOnce});
  Client client(ws_url(server), sleep_);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(is_connected(client.next())) << round;
    ASSERT_TRUE(is_lost(client.next())) << round;
  }
  // A lower bound, because the waits are unlimited and the task may already be past the third
  // round.
  EXPECT_GE(sink_->with("signaling closed by server").size(), 3u);
  EXPECT_GE(sink_->with("signaling connected").size(), 3u);
  EXPECT_EQ(sink_->with("signaling connected")[0].fields["url"], ws_url(server));
  EXPECT_TRUE(sink_->with("signaling connect failed").empty());
  // Half to one and a half times 500 ms: the base is still the first one after several closed
  // connections, where failed attempts would have raised it to 1000 ms and more.
  for (auto w : sleep_.waits()) {
    EXPECT_GE(w, 250ms);
    EXPECT_LT(w, 750ms);
  }
}

TEST_F(Connection, OpeningRequestHasExactlyTheFiveHeadersInOrder) {
  TestServer server({Mode::Normal});
  // The user information and the query are there to be told apart: the query must reach the
  // request target, while the user information must stay out of the Host header and the log.
  std::string url = "ws://user:pw@localhost:" + std::to_string(server.port()) + "/ws?device=1";
  Client client(url, sleep_);
  ASSERT_TRUE(is_connected(client.next()));
  auto req = server.snapshot().requests.at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ws?device=1");
  ASSERT_EQ(req.headers.size(), 5u);
  const char* names[] = {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(req.headers[i].first, names[i]);
  EXPECT_EQ(req.headers[0].second, "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(req.headers[1].second, "Upgrade");
  EXPECT_EQ(req.headers[2].second, "websocket");
  EXPECT_EQ(req.headers[3].second, "13");
  unsigned char key[32];
  ASSERT_EQ(req.headers[4].second.size(), 24u);
  // The 24 base64 characters are six groups of four, and each group decodes to three bytes.
  // EVP_DecodeBlock counts padding as zero bytes, so a 16-byte key gives 18 here, which fits in
  // the 32-byte buffer.
  EXPECT_EQ(EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(req.headers[4].second.data()), 24), 18);
  // The logged URL keeps its user information out of the log.
  auto connected = sink_->with("signaling connected");
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected[0].fields["url"].find("pw"), std::string::npos);
}

TEST_F(Connection, FramesInBothDirectionsAndTheHeartbeat) {
  TestServer server({Mode::Normal});
  Client client(ws_url(server), sleep_);
  ASSERT_TRUE(is_connected(client.next()));
  // The first Ping goes out at once, with an empty payload.
  ASSERT_TRUE(server.wait_until([&] { auto r = server.snapshot(); return !r.pings.empty() && !r.pings[0].empty(); }));
  EXPECT_EQ(server.snapshot().pings[0][0], "");

  // "{}" is logged without secrets and the connection stays up; binary is ignored; a Ping gets a Pong.
  server.send_text("{}");
  // The closing brace is left off, so this is not valid JSON, and the secrets have to be hidden in
  // text that cannot be parsed.
  server.send_text(R"({"type":"x","data":{"password":"hunter2"},"device_secret":"s3cret")");
  server.send_binary("\x01\x02");
  server.send_ping("abc");
  // Sent last as a marker: frames are read in order, so once this message is the next event, the
  // frames before it have been handled and none of them produced an event.
  server.send_text(R"({"type":"hello_ok","data":{"device_id":"123"}})");
  // Kept in a variable because `env` points into it.
  auto e = client.next();
  const Envelope* env = message_of(e);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->type, "hello_ok");
  EXPECT_EQ(env->data["device_id"], "123");
  // The Pong travels on its own path back to the server, so its arrival has to be waited for
  // separately from the event.
  ASSERT_TRUE(server.wait_until([&] { return !server.snapshot().pongs.empty(); }));
  EXPECT_EQ(server.snapshot().pongs[0], "abc");

  auto undecodable = sink_->with("undecodable frame");
  ASSERT_EQ(undecodable.size(), 2u);
  EXPECT_EQ(undecodable[0].level, common::logging::Level::Warn);
  EXPECT_NE(undecodable[0].fields["err"].find("missing field `type`"), std::string::npos);
  EXPECT_EQ(undecodable[0].fields["text"], "{}");
  EXPECT_EQ(undecodable[1].text.find("hunter2"), std::string::npos) << undecodable[1].text;
  EXPECT_EQ(undecodable[1].text.find("s3cret"), std::string::npos) << undecodable[1].text;
  EXPECT_EQ(sink_->lines().size(), 3u);  // connected + the two frames: the binary one logged nothing

  // Outbound messages go out in order.
  ASSERT_TRUE(send_session_message(*client.sender, "accept", {"s1", ""}));
  // put() sends the text as it is given, without building an envelope around it.
  ASSERT_TRUE(client.sender->put("second"));
  ASSERT_TRUE(server.wait_until([&] { return server.snapshot().messages[0].size() == 2; }));
  EXPECT_EQ(server.snapshot().messages[0][0], R"({"type":"accept","data":{"session_id":"s1"}})");
  EXPECT_EQ(server.snapshot().messages[0][1], "second");
  EXPECT_EQ(client.events.queued(), 0u);  // no Lost
}

TEST_F(Connection, MessagesQueuedWhileDownGoFirstAfterTheNextConnected) {
  TestServer server({Mode::CloseAtOnce, Mode::Normal});
  // With no permits the task is held in its back-off after the loss, so both messages below are
  // surely queued while the connection is down.
  sleep_.limit(0);
  Client client(ws_url(server), sleep_);
  ASSERT_TRUE(is_connected(client.next()));
  ASSERT_TRUE(is_lost(client.next()));
  ASSERT_TRUE(client.sender->put("queued while down 1"));
  ASSERT_TRUE(client.sender->put("queued while down 2"));
  // Lets exactly one wait pass, which is the one before the second connection.
  sleep_.permit();
  ASSERT_TRUE(is_connected(client.next()));
  ASSERT_TRUE(client.sender->put("hello after connected"));
  // `messages` has one list per connection, so index 1 is the second connection, and three entries
  // there mean that nothing went out on the first.
  ASSERT_TRUE(server.wait_until([&] { auto r = server.snapshot(); return r.messages.size() == 2 && r.messages[1].size() == 3; }));
  EXPECT_EQ(server.snapshot().messages[1],
            (std::vector<std::string>{"queued while down 1", "queued while down 2", "hello after connected"}));
}

TEST_F(Connection, MessageWhoseWriteFailedIsNotWrittenAgain) {
  TestServer server({Mode::ResetOnData, Mode::Normal});
  Client client(ws_url(server), sleep_);
  ASSERT_TRUE(is_connected(client.next()));
  // Too large to fit in the socket buffers of a peer that reads nothing: the write is under way when
  // the peer resets the connection.
  ASSERT_TRUE(client.sender->put(std::string(48u * 1024u * 1024u, 'x')));
  // Queued behind the large message, to show that a failed write loses the message being written
  // but not those waiting after it.
  ASSERT_TRUE(client.sender->put("after"));
  ASSERT_TRUE(is_lost(client.next()));
  ASSERT_TRUE(is_connected(client.next()));
  EXPECT_EQ(sink_->with("signaling write failed").size(), 1u);
  ASSERT_TRUE(server.wait_until([&] { auto r = server.snapshot(); return r.messages.size() == 2 && !r.messages[1].empty(); }));
  // Gives a second write of the large message time to reach the server; without the pause the
  // exact comparison below could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.snapshot().messages[1], std::vector<std::string>{"after"});
}

TEST_F(Connection, LastSenderGoneEndsTheTaskWithoutLost) {
  TestServer server({Mode::Normal});
  Client client(ws_url(server), sleep_);
  ASSERT_TRUE(is_connected(client.next()));
  client.sender.reset();
  // An empty result can mean a time-out as well as the end of the events, so is_finished() below
  // has to tell them apart. A Lost event would have come out here as a value.
  EXPECT_FALSE(client.next().has_value());
  EXPECT_TRUE(client.events.is_finished());
}

TEST_F(Connection, EventReceiverGoneEndsTheTaskAndLaterSendsFail) {
  TestServer server({Mode::Normal});
  Client client(ws_url(server), sleep_);
  ASSERT_TRUE(is_connected(client.next()));
  client.events.close();
  ASSERT_TRUE(server.wait_open(1));
  // Gives the task an event to deliver after the receiver has been closed.
  server.send_text(R"({"type":"pong"})");
  // The task ends on a runtime thread, so the sender's closed state shows up some time after the
  // message was sent.
  ASSERT_TRUE(eventually([&] { return !client.sender->is_open(); }));
  auto sent = send_session_message(*client.sender, "close", {"s1", "agent shutting down"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "signaling channel is closed");
}

TEST_F(Connection, OversizedMessageIsAReadFailure) {
  TestServer server({Mode::Normal});
  // Without permits the task stays in its back-off after the loss, so the count of one read
  // failure below cannot grow through a reconnect.
  sleep_.limit(0);
  Client client(ws_url(server), sleep_);
  ASSERT_TRUE(is_connected(client.next()));
  ASSERT_TRUE(server.wait_open(1));
  // One byte more than 64 MiB, which is 67,108,865 bytes.
  server.send_text(std::string(64u * 1024u * 1024u + 1u, 'a'));
  ASSERT_TRUE(is_lost(client.next()));
  auto failed = sink_->with("signaling read failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].fields["err"].empty());
}

// A text envelope of exactly `size` bytes.
std::string envelope_of_size(size_t size) {
  const std::string head = R"({"type":"big","data":")";
  const std::string tail = R"("})";
  // The head is 22 bytes and the tail 2, so `size` must be at least 24; a smaller one would wrap
  // around in the unsigned subtraction and ask for a huge string.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// One frame carries at most 16 MiB, while a message of smaller frames may be larger. A frame over the
// limit fails the read; what arrived ahead of it is still delivered.
TEST_F(Connection, AFrameOverSixteenMebibytesIsAReadFailureWhileALargerMessageOfSmallerFramesIsRead) {
  constexpr size_t kMiB = 1024u * 1024u;
  TestServer server({Mode::Normal});
  Client client(ws_url(server), sleep_);
  ASSERT_TRUE(is_connected(client.next()));
  ASSERT_TRUE(server.wait_open(1));

  // Exactly 16,777,216 bytes: the limit itself is still accepted.
  server.send_text_frames({envelope_of_size(16 * kMiB)});
  auto e = client.next();
  ASSERT_NE(message_of(e), nullptr);
  EXPECT_EQ(message_of(e)->type, "big");
  const std::string twenty_mb = envelope_of_size(20'000'000);
  // Two frames of 10,000,000 bytes are each below 16 MiB, though together they are above it, so
  // this fails if the frame limit is applied to the whole message.
  server.send_text_frames({twenty_mb.substr(0, 10'000'000), twenty_mb.substr(10'000'000)});
  e = client.next();
  ASSERT_NE(message_of(e), nullptr);
  // What is left once the 24 bytes around the value are taken off: 19,999,976.
  EXPECT_EQ(message_of(e)->data.get_ref<const std::string&>().size(), 20'000'000u - 24u);

  server.send_text(R"({"type":"hello_ok","data":{"device_id":"1"}})");
  // A single byte over the limit, sent right behind a small message that must still come out
  // before Lost.
  server.send_text_frames({envelope_of_size(16 * kMiB + 1)});
  e = client.next();
  ASSERT_NE(message_of(e), nullptr);
  EXPECT_EQ(message_of(e)->type, "hello_ok");
  ASSERT_TRUE(is_lost(client.next()));
  auto failed = sink_->with("signaling read failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["err"], "an inbound frame is larger than 16 MiB");
  ASSERT_TRUE(is_connected(client.next()));
}

// After the agent's "register" or "hello" the server has the answer limit to say "registered" or
// "hello_ok". Silence past it fails the connection as a failed attempt would, and the back-off goes on.
TEST_F(Connection, AServerThatNeverAnswersTheIntroductionIsGivenUpAtTheAnswerLimit) {
  TestServer server({Mode::Normal});
  Client client(ws_url(server), sleep_, {}, 1, 15s, /*answer_limit=*/1s);
  for (const char* introduction : {"hello", "register"}) {
    SCOPED_TRACE(introduction);
    ASSERT_TRUE(is_connected(client.next()));
    ASSERT_TRUE(send_envelope(*client.sender, introduction, Json{{"name", "IT-PC"}}));
    // Waits well beyond the 1 s answer limit, yet less than the default 30 s, so a connection that
    // is not given up fails the test sooner.
    ASSERT_TRUE(is_lost(client.next(10s)));
  }
  auto failed = sink_->with("signaling connect failed");
  ASSERT_EQ(failed.size(), 2u);
  for (auto& f : failed) EXPECT_EQ(f.fields["err"], "the signaling server did not answer within 1 s");
  EXPECT_EQ(failed[0].fields["backoff_ms"], "500");
  // Having been connected does not reset the back-off when the introduction goes unanswered: the
  // base doubles from 500 to 1000, whereas a server that closes the connection leaves it at 500.
  EXPECT_EQ(failed[1].fields["backoff_ms"], "1000");

  // Other messages start no wait, and an answer ends it: the connection outlives the limit.
  ASSERT_TRUE(is_connected(client.next()));
  ASSERT_EQ(sleep_.waits().size(), 2u);
  // Half of 1000 ms is the least a wait on the doubled base can be; on the first base it could be
  // as short as 250 ms.
  EXPECT_GE(sleep_.waits()[1], 500ms);
  ASSERT_TRUE(send_session_message(*client.sender, "accept", {"s1", ""}));
  // Twice the answer limit passes without an event, so "accept" has not started the wait for an
  // answer.
  ASSERT_FALSE(client.next(2s).has_value());
  ASSERT_TRUE(send_envelope(*client.sender, "register", Json{{"name", "IT-PC"}}));
  // Index 2 is the third connection, which now holds "accept" and "register". The answer is sent
  // only after the server has the introduction, so that it ends a wait that has begun.
  ASSERT_TRUE(server.wait_until([&] { auto r = server.snapshot(); return r.messages.size() == 3 && r.messages[2].size() == 2; }));
  server.send_text(R"({"type":"registered","data":{"device_id":"1","device_secret":"2"}})");
  ASSERT_NE(message_of(client.next()), nullptr);
  EXPECT_FALSE(client.next(2s).has_value());
  EXPECT_EQ(sink_->with("signaling connect failed").size(), 2u);
}

TEST_F(Connection, HandshakeRefusalsFailTheAttempt) {
  struct Case {
    Mode mode;
    const char* err_piece;
  };
  for (auto c : {Case{Mode::Reject403, "403"}, Case{Mode::BadAccept, "Sec-WebSocket-Accept"},
                 Case{Mode::Subprotocol, "subprotocol"}}) {
    SCOPED_TRACE(c.err_piece);
    // A new sink for each case, so that counts and indexes start at zero. The previous case's
    // client has been destroyed by now and can no longer write to it.
    sink_ = std::make_shared<CaptureSink>();
    common::logging::uninstall();
    common::logging::install(*common::logging::Filter::parse("trace"), sink_);
    FakeSleep sleep;
    // One permit allows two attempts; the second failure is needed to see the base grow from 500
    // to 1000.
    sleep.limit(1);
    TestServer server({c.mode});
    Client client(ws_url(server), sleep);
    ASSERT_TRUE(eventually([&] { return sink_->with("signaling connect failed").size() >= 2; }));
    auto failed = sink_->with("signaling connect failed");
    EXPECT_NE(failed[0].fields["err"].find(c.err_piece), std::string::npos) << failed[0].fields["err"];
    EXPECT_EQ(failed[1].fields["backoff_ms"], "1000");
    EXPECT_EQ(client.events.queued(), 0u);
    // A TCP connection alone does not count as connected: the upgrade must be accepted first.
    EXPECT_TRUE(sink_->with("signaling connected").empty());
  }
}

TEST_F(Connection, UnsupportedSchemeIsRetriedLikeAnyFailure) {
  // Two permits give three failed attempts, with bases of 500, 1000 and 2000 ms; a scheme the task
  // cannot use does not end it.
  sleep_.limit(2);
  Client client("http://127.0.0.1:1/ws", sleep_);
  ASSERT_TRUE(eventually([&] { return sink_->with("signaling connect failed").size() >= 3; }));
  auto failed = sink_->with("signaling connect failed");
  EXPECT_EQ(failed[2].fields["backoff_ms"], "2000");
}

TEST_F(Connection, TlsTrustsOnlyTheBuiltInRootsAndWhatTheCallerAdds) {
  const auto& pki = testing::TestPki::get();
  TestServer server({Mode::Normal}, /*tls=*/true);
  std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  {
    // The test root is where OpenSSL's default locations would look: the task must not look there.
    setenv("SSL_CERT_FILE", (pki.dir + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", pki.dir.c_str(), 1);
    sleep_.limit(1);
    Client client(url, sleep_);
    ASSERT_TRUE(eventually([&] { return sink_->with("signaling connect failed").size() >= 2; }));
    EXPECT_NE(sink_->with("signaling connect failed")[0].fields["err"].find("certificate verify failed"),
              std::string::npos);
    EXPECT_EQ(client.events.queued(), 0u);
    // Cleared before the next client starts, so that its success can come only from the root
    // handed to it.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  {
    // A fresh one, because the first client was given a single permit on `sleep_` and has used it
    // up.
    FakeSleep sleep;
    Client client(url, sleep, {pki.ca_pem});
    ASSERT_TRUE(is_connected(client.next()));
    ASSERT_TRUE(server.wait_open(1));
    server.send_text(R"({"type":"registered","data":{"device_id":"1","device_secret":"2"}})");
    const auto e = client.next();
    ASSERT_NE(message_of(e), nullptr);
    EXPECT_EQ(message_of(e)->type, "registered");
    ASSERT_TRUE(client.sender->put("over tls"));
    // A count of one connection also shows that the attempts which failed on the certificate left
    // no entry in `messages`.
    ASSERT_TRUE(server.wait_until([&] { auto r = server.snapshot(); return r.messages.size() == 1 && r.messages[0].size() == 1; }));
    // Frames are bounded in what TLS carries, not in its records.
    server.send_text_frames({envelope_of_size(16u * 1024u * 1024u + 1u)});
    ASSERT_TRUE(is_lost(client.next()));
    ASSERT_FALSE(sink_->with("signaling read failed").empty());
    EXPECT_EQ(sink_->with("signaling read failed").back().fields["err"], "an inbound frame is larger than 16 MiB");
  }
}

// Both the WebSocket handshake (plain) and the TLS handshake (wss) wait on a server that never answers;
// each attempt ends at the time limit and the back-off goes on as after any failure.
TEST_F(Connection, ASilentServerFailsEachAttemptAtTheTimeLimit) {
  SilentListener silent;
  // Both schemes log to the same sink, so this marks where the failures of the current one begin.
  size_t seen = 0;
  for (const char* scheme : {"ws", "wss"}) {
    const int accepted_before = silent.accepted();
    {
      Client client(std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/ws", sleep_, {}, 1, 1s);
      ASSERT_TRUE(eventually([&] { return sink_->with("signaling connect failed").size() >= seen + 2; }, 60s))
          << scheme;
      EXPECT_TRUE(client.events.queued() == 0u) << scheme;
    }
    // Read after the client has gone. Its waits were unlimited, so it may have failed more than
    // twice, and `seen` must cover all of those before the next scheme starts.
    auto failed = sink_->with("signaling connect failed");
    for (size_t i = seen; i < seen + 2; ++i) {
      EXPECT_EQ(failed[i].fields["err"], "the signaling server did not answer within 1 s") << scheme;
      // Each client starts its own back-off, so the first failure of the second scheme is at 500
      // again.
      EXPECT_EQ(failed[i].fields["backoff_ms"], i == seen ? "500" : "1000") << scheme;
    }
    seen = failed.size();
    // The server did accept the attempts, so it was the handshake that ran into the limit and not
    // the TCP connect.
    EXPECT_GE(silent.accepted() - accepted_before, 2) << scheme;
  }
}

TEST(TrustRoots, BuiltInSetIsTheMozillaStore) {
  // Every root parses; the set is Debian's copy of the Mozilla store, so a well-known root is in it.
  auto roots = builtin_root_pems();
  EXPECT_GT(roots.size(), 100u);
  for (auto pem : roots) {
    // The BIO reads the root's bytes in place and is given their length, so no terminating zero is
    // needed, but the text must outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_NE(cert, nullptr);
    // X509_free() accepts null, so a root that does not parse is reported above and the loop goes
    // on to the next.
    X509_free(cert);
    BIO_free(bio);
  }
}

}  // namespace
}  // namespace signaling
