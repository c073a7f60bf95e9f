// The diagnostics channel over the real WebRTC adapter, answered to a webrtcbin viewer in this
// process on loopback: large results arrive whole and in order, and requests are answered in turn.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/diagnostics_channel.h"
#include "support/eventually.h"
#include "webrtc/gst_viewer.h"
#include "webrtc/peer_connection.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using diagnostics::DiagnosticsCommand;
using Json = nlohmann::json;

// The result goes into a shared optional, so the spawned coroutine itself returns void. The future
// then carries only completion or an exception, and T needs no default value.
template <typename T>
asio::awaitable<void> into(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

// An agent-side peer connection with only the "diagnostics" channel, connected to a GstViewer.
class Pair {
 public:
  // The work guard keeps run() from returning while no handler is pending, so the threads below
  // can start before any operation exists.
  explicit Pair(session::RunDiagnostics run) : guard_(asio::make_work_guard(io_)) {
    // The constructor blocks in call() on the test's own thread, so the operations need these
    // other threads to make progress.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    webrtc::Configuration config;
    config.local_addresses = {"127.0.0.1"};
    auto made = call(webrtc::PeerConnection::create(io_.get_executor(), config));
    if (!made) {
      ADD_FAILURE() << made.error().to_string();
      // An early return leaves channel_ unset, so open() is false and the test's ASSERT_TRUE stops
      // it there.
      return;
    }
    pc_ = *made;
    EXPECT_TRUE(call(pc_.add_h264_track()));
    auto channel = call(pc_.create_data_channel("diagnostics"));
    if (!channel) {
      ADD_FAILURE() << channel.error().to_string();
      return;
    }
    channel_ = *channel;
    // The handler goes in before the offer is made, so it is in place before the viewer can have
    // an open channel to send on.
    session::install_diagnostics(channel_, std::move(run));
    auto agent = pc_;
    auto ex = io_.get_executor();
    // The callback holds its own copy of the connection and hops onto the io_context, so the
    // viewer's calling thread does not wait for the candidate to be added.
    viewer = std::make_unique<test_support::GstViewer>([agent, ex](unsigned mline, std::string candidate) {
      asio::co_spawn(ex, add_candidate(agent, mline, std::move(candidate)), asio::detached);
    });
    // The viewer must exist by now, because this callback uses it for each candidate. An empty
    // optional carries no candidate and is skipped.
    pc_.on_local_candidate([this](std::optional<webrtc::LocalCandidate> c) {
      if (c) viewer->add_candidate(c->mline_index, c->candidate);
    });
    auto offer = call(pc_.create_offer());
    if (!offer) {
      ADD_FAILURE() << offer.error().to_string();
      return;
    }
    // Setting the local description starts gathering, so both candidate callbacks are already
    // connected. The viewer's answer can be applied only after this step.
    EXPECT_TRUE(call(pc_.set_local_description(*offer)));
    std::string answer = viewer->answer(offer->sdp);
    EXPECT_FALSE(answer.empty());
    EXPECT_TRUE(call(pc_.set_remote_description({"answer", answer})));
  }

  // The order matters: close() needs the io threads running, the viewer goes next, and only then
  // is the guard released so that run() can return. The threads must be joined, since destroying a
  // joinable std::thread ends the process.
  ~Pair() {
    if (pc_) (void)call(pc_.close());
    viewer.reset();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  bool open() {
    // Both ends are checked: first the agent's channel state, then that the viewer saw exactly one
    // channel. An unset channel_ ends the test before any waiting.
    return channel_ && test_support::eventually([&] { return channel_.ready_state() == webrtc::DataChannelState::Open; },
                                                60s) &&
           viewer->wait_channels(1, 60).size() == 1;
  }

  // The next message the viewer received on "diagnostics", parsed.
  std::optional<Json> next(std::chrono::milliseconds timeout = 60s) {
    auto m = viewer->pop_message("diagnostics", timeout);
    if (!m) return std::nullopt;
    EXPECT_TRUE(m->is_string);
    return Json::parse(m->data);
  }

  std::unique_ptr<test_support::GstViewer> viewer;

 private:
  // The parameters are taken by value, so they live in the coroutine's frame after the callback
  // that spawned it has returned.
  static asio::awaitable<void> add_candidate(webrtc::PeerConnection agent, unsigned mline, std::string candidate) {
    auto op = agent.add_ice_candidate({candidate, std::nullopt, static_cast<std::uint16_t>(mline)});
    (void)co_await std::move(op);
  }

  template <typename T>
  T call(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    auto done = asio::co_spawn(io_, into(std::move(op), out), asio::use_future);
    // With no result there is no T to return, so a timeout ends the whole process instead of
    // letting the test go on.
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "an adapter operation did not finish";
      std::abort();
    }
    // An exception from the operation is rethrown here, before the optional, which would then be
    // empty, is read.
    done.get();
    return std::move(**out);
  }

  // Declared first, so the guard can be built from it and it is destroyed after the connection and
  // channel that use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  webrtc::PeerConnection pc_;
  webrtc::DataChannel channel_;
};

asio::awaitable<common::Result<std::string>> after(std::chrono::milliseconds delay, std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return text;
}

// Reads one whole reply: the progress message, then every piece in order.
struct Reply {
  std::string progress;
  std::string joined;
  std::size_t pieces = 0;
  bool ok = false;
};
// Consumes the viewer's queue in arrival order, so a message belonging to another id shows up as a
// mismatch rather than being skipped.
std::optional<Reply> read_reply(Pair& pair, const std::string& id) {
  Reply reply;
  auto progress = pair.next();
  if (!progress || (*progress)["t"] != "dxp" || (*progress)["id"] != id) {
    ADD_FAILURE() << "no progress message for " << id << ": " << (progress ? progress->dump() : "nothing");
    return std::nullopt;
  }
  reply.progress = (*progress)["message"];
  for (std::size_t seq = 0;; ++seq) {
    auto piece = pair.next();
    if (!piece) {
      ADD_FAILURE() << "piece " << seq << " of " << id << " never came";
      return std::nullopt;
    }
    EXPECT_EQ((*piece)["t"], "dxr");
    EXPECT_EQ((*piece)["id"], id);
    EXPECT_EQ((*piece)["seq"], seq);
    reply.ok = (*piece)["ok"];
    reply.joined += (*piece)["payload"].get<std::string>();
    reply.pieces = (*piece)["total"];
    // The count comes from the message itself: with a total of 3, the piece with seq 2 satisfies 2
    // + 1 >= 3 and ends the reply.
    if (seq + 1 >= reply.pieces) return reply;
  }
}

}  // namespace

TEST(DiagnosticsAdapter, AResultOfSeveralMegabytesArrivesWholeAndInOrder) {
  // Quotes and backslashes double in the escaped payload: each message is as large as a piece can make it.
  std::string big;
  // Every 97th step writes its step number into the text, so lost or swapped pieces change the
  // joined result.
  for (std::size_t i = 0; big.size() < 3 * 1024 * 1024; ++i) big += i % 97 == 0 ? "piece " + std::to_string(i) : "\"\\";
  Pair pair([big](DiagnosticsCommand) { return after(0ms, big); });
  ASSERT_TRUE(pair.open());
  ASSERT_TRUE(pair.viewer->send_text("diagnostics", R"({"t":"dx","id":"big","cmd":"event_log"})"));
  auto reply = read_reply(pair, "big");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->progress, "running, expect up to 6s");
  EXPECT_TRUE(reply->ok);
  // Integer division rounds down, so this is a lower bound. With pieces of at most 16,384 bytes, 3
  // MiB needs at least 192.
  EXPECT_GE(reply->pieces, big.size() / session::kDiagnosticsPieceBytes);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(reply->joined == big) << "the joined payloads differ from the result";
}

TEST(DiagnosticsAdapter, RequestsSentBackToBackAreAnsweredOneAfterTheOther) {
  // The first command takes longer than the second: a handler that did not await it would let the
  // second reply overtake the first.
  Pair pair([](DiagnosticsCommand c) {
    return c == DiagnosticsCommand::Inventory ? after(300ms, std::string(40000, 'i')) : after(0ms, std::string("[]"));
  });
  ASSERT_TRUE(pair.open());
  ASSERT_TRUE(pair.viewer->send_text("diagnostics", R"({"t":"dx","id":"1","cmd":"inventory"})"));
  // Sent without waiting for the first reply, and as binary, so the ordering must hold across both
  // kinds of message.
  ASSERT_TRUE(pair.viewer->send_binary("diagnostics", [] {
    std::string text = R"({"t":"dx","id":"2","cmd":"network"})";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }()));
  auto first = read_reply(pair, "1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->joined, std::string(40000, 'i'));
  auto second = read_reply(pair, "2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->progress, "running, expect up to 5s");
  EXPECT_EQ(second->joined, "[]");
}
