// Session start, the viewer's signals and close, in this process: a failed start leaves nothing
// running, and the signal payloads take the paths the core relies on. ICE is kept to loopback.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.h"
#include "session/session.h"
#include "session_fakes.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "webrtc/peer_connection.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::json::Json;

using test_support::eventually;

// Holds both ends of the queue that leads to the viewer. `request()` builds the session's
// signaling sender from the sending end, and what the session signals waits in the channel until
// `sent()` takes it out.
struct Queues {
  std::pair<common::Sender<std::string>, common::Receiver<std::string>> outbound =
      common::make_channel<std::string>();
  session::StartRequest request() {
    session::StartRequest r;
    r.session_id = "s-1";
    r.credentials = std::make_shared<config::HeldCredentials>("/nonexistent/credentials.json");
    r.viewer_name = "";
    r.signaling = signaling::SignalingSender(outbound.first);
    return r;
  }
  // Every message queued so far, parsed.
  std::vector<Json> sent() {
    // Takes messages out of the queue without waiting for more, so a second call returns only what
    // arrived since the first. Keep the result when several checks need the same messages.
    std::vector<Json> out;
    while (auto m = outbound.second.try_receive()) out.push_back(Json::parse(*m));
    return out;
  }
};

// A desktop that never changes: the capture thread runs until Stop without a display of its own.
class StillPipeline final : public session::CapturePipeline {
 public:
  capture::CaptureRegion capture_region() const override { return {0, 0, 1280, 800}; }
  common::Result<std::vector<encoder::EncodedFrame>> next_frame(std::chrono::nanoseconds wait) override {
    // The sleep paces whoever asks for frames: an empty batch returned at once would let a capture
    // loop spin. The batch is a success without frames, not an error.
    std::this_thread::sleep_for(wait);
    return std::vector<encoder::EncodedFrame>{};
  }
  std::optional<cursor::PointerUpdate> take_pointer_update() override { return std::nullopt; }
  void request_keyframe() override {}
  common::Status set_bitrate(std::uint32_t) override { return common::ok(); }
  common::Status set_downscale(bool, std::uint32_t) override { return common::ok(); }
  common::Result<std::vector<capture::DisplayInfo>> displays() const override {
    // The one display agrees with `capture_region()` (origin 0,0 and 1280x800) and with
    // `display_index()`, which names the first entry; change them together.
    return std::vector<capture::DisplayInfo>{{"\\\\.\\DISPLAY1", 0, 0, 1280, 800, 0}};
  }
  std::uint32_t display_index() const override { return 0; }
  common::Status switch_display(std::uint32_t) override { return common::ok(); }
};

session::StartOptions loopback_options(std::shared_ptr<session_test::HandedChannels> handed = nullptr) {
  session::StartOptions o;
  // Without a record from the caller the services write to a fresh one, so `record` is never null
  // inside their hooks.
  o.services = session_test::recording_services(handed ? handed : std::make_shared<session_test::HandedChannels>());
  o.local_addresses = {"127.0.0.1"};
  o.capture = [](std::uint32_t, std::chrono::steady_clock::time_point, bool, std::uint32_t)
      -> common::Result<std::unique_ptr<session::CapturePipeline>> {
    return std::unique_ptr<session::CapturePipeline>(std::make_unique<StillPipeline>());
  };
  return o;
}

// An asio awaitable starts its body only when it is awaited, which is after the `create_channel`
// hook has returned. Both this and `create` therefore take their parameters by value: the
// coroutine frame keeps them, where references to the hook's parameters would dangle.
asio::awaitable<common::Result<webrtc::DataChannel>> refuse(std::string label) {
  co_return common::make_error("no channel {} today", label);
}
asio::awaitable<common::Result<webrtc::DataChannel>> create(webrtc::PeerConnection pc, std::string label) {
  auto creating = pc.create_data_channel(std::move(label));
  co_return co_await std::move(creating);
}

// Turns the outcome round for a test that wants the failure: the error comes back as the value,
// and a start that unexpectedly succeeds comes back as nullopt, which the caller's ASSERT_TRUE
// rejects.
asio::awaitable<std::optional<common::Error>> start_and_fail(session::StartRequest request,
                                                             session::StartOptions options) {
  auto starting = session::start(std::move(request), std::move(options));
  auto started = co_await std::move(starting);
  if (started) co_return std::nullopt;
  co_return started.error();
}

TEST(SessionStart, AFailedChannelLeavesNoCaptureThreadAndNoPeerConnectionRunning) {
  struct Case {
    // `label` is the channel to refuse, `context` the text the error must begin with. The wording
    // can differ: refusing "remediate" is reported as "the remediation channel".
    const char* label;
    const char* context;
  };
  for (const Case c : {Case{"control", "creating the control channel"}, Case{"remediate", "creating the remediation channel"},
                       Case{"chat", "creating the chat channel"}}) {
    SCOPED_TRACE(c.label);
    common::Runtime rt(2);
    Queues q;
    auto options = loopback_options();
    std::string failing = c.label;
    options.create_channel = [failing](webrtc::PeerConnection pc, std::string label) {
      // Refuses one label and makes the others for real. With `failing` set to "chat", "remediate"
      // still goes to `create`, so the teardown has a real channel to undo, and "chat" ends in "no
      // channel chat today".
      return label == failing ? refuse(std::move(label)) : create(std::move(pc), std::move(label));
    };
    auto error = rt.block_on(start_and_fail(q.request(), std::move(options)));
    ASSERT_TRUE(error);
    // rfind from position 0 can match only at the start, so this is a prefix check: the context
    // comes first and the cause from `refuse` somewhere behind it.
    EXPECT_EQ(error->to_string().rfind(c.context, 0), 0u) << error->to_string();
    EXPECT_NE(error->to_string().find("no channel"), std::string::npos) << error->to_string();
    // The teardown joined the capture thread before the error came back.
    EXPECT_EQ(session::running_capture_threads(), 0);
    // Polled, unlike the thread count above, so a pipeline may still be on its way out when the
    // error is returned.
    EXPECT_TRUE(eventually([] { return webrtc::live_pipelines() == 0; }));
    // Nothing reached the viewer: no offer, no candidates.
    EXPECT_TRUE(q.sent().empty());
  }
}

// `results` has one entry for each payload, in order. If the start fails it has a single "start"
// entry with the error, and the thread count stays at -1, which no real count can equal.
struct Outcome {
  std::vector<std::pair<std::string, std::string>> results;  // payload, "ok" or the error text
  int capture_threads_while_running = -1;
};

// Applies the payloads one after another; a failed one is recorded and the next is still applied.
// The close is awaited too, so once this returns the caller can check what a closed session leaves
// behind.
asio::awaitable<Outcome> run_signals(session::StartRequest request, std::vector<Json> payloads,
                                     std::shared_ptr<session_test::HandedChannels> handed) {
  Outcome out;
  auto starting = session::start(std::move(request), loopback_options(std::move(handed)));
  auto started = co_await std::move(starting);
  if (!started) {
    out.results.push_back({"start", started.error().to_string()});
    co_return out;
  }
  out.capture_threads_while_running = session::running_capture_threads();
  for (const auto& p : payloads) {
    auto applying = (*started)->apply_signal(p);
    auto applied = co_await std::move(applying);
    out.results.push_back({p.dump(), applied ? "ok" : applied.error().to_string()});
  }
  auto closing = (*started)->close();
  co_await std::move(closing);
  co_return out;
}

TEST(SessionStart, TheOfferGoesOutAndTheViewersPayloadsTakeTheirPaths) {
  test_support::LogCapture logs("velkarion_connect_agent=debug");
  common::Runtime rt(2);
  Queues q;
  // The checks below go by position, results[0] to results[5]: a bare string, an object with
  // neither key, a candidate whose text is a number, a well-formed candidate with line index 7, an
  // answer without "sdp", and a description beside a bad candidate.
  std::vector<Json> payloads = {
      Json("just text"),
      Json::object(),
      Json{{"candidate", {{"candidate", 5}}}},
      Json{{"candidate", {{"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}, {"sdpMLineIndex", 7}}}},
      Json{{"description", {{"type", "answer"}}}},
      Json{{"description", {{"type", "answer"}, {"sdp", "not an sdp"}}}, {"candidate", {{"candidate", 5}}}},
  };
  auto handed = std::make_shared<session_test::HandedChannels>();
  auto request = q.request();
  request.viewer_name = "Tess";
  auto out = rt.block_on(run_signals(std::move(request), payloads, handed));
  // Has to stop the test, since the checks below index up to results[5]. A failed start leaves one
  // entry instead of six, and its error text is printed here.
  ASSERT_EQ(out.results.size(), payloads.size()) << (out.results.empty() ? "" : out.results[0].second);
  EXPECT_EQ(out.capture_threads_while_running, 1);
  EXPECT_EQ(out.results[0].second, "ok");
  EXPECT_EQ(out.results[1].second, "ok");
  EXPECT_EQ(logs.with_message("ignoring an unrecognised signal payload").size(), 2u);
  EXPECT_EQ(out.results[2].second.rfind("decoding an ICE candidate", 0), 0u) << out.results[2].second;
  // A candidate the peer connection refuses only costs a DEBUG line.
  EXPECT_EQ(out.results[3].second, "ok");
  EXPECT_EQ(out.results[4].second.rfind("decoding the viewer's session description", 0), 0u) << out.results[4].second;
  // "description" wins over "candidate": the malformed candidate beside it is never decoded.
  EXPECT_EQ(out.results[5].second.rfind("set_remote_description", 0), 0u) << out.results[5].second;

  // Close joined the capture thread before it logged "session closed".
  EXPECT_EQ(session::running_capture_threads(), 0);
  auto closed = logs.with_message("session closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("session"), "s-1");
  EXPECT_TRUE(logs.contains("capture loop stopping"));

  // One offer, as the first description and the only one; every candidate in the agent's form.
  int offers = 0;
  // Read after the close, in one pass, because `sent()` empties the queue. A payload without a
  // "description" has to be a candidate.
  for (const auto& m : q.sent()) {
    ASSERT_EQ(m["type"], "signal");
    EXPECT_EQ(m["data"]["session_id"], "s-1");
    const Json& payload = m["data"]["payload"];
    if (payload.contains("description")) {
      ++offers;
      EXPECT_EQ(payload["description"]["type"], "offer");
      EXPECT_NE(payload["description"]["sdp"].get<std::string>().find("m=video"), std::string::npos);
    } else {
      EXPECT_EQ(payload["candidate"]["sdpMid"], "");
      EXPECT_EQ(payload["candidate"]["sdpMLineIndex"], 0);
      EXPECT_TRUE(payload["candidate"]["usernameFragment"].is_null());
    }
  }
  EXPECT_EQ(offers, 1);

  // Each service got its own channel, in the order the channels were made; the chat window the name.
  using Handed = std::vector<std::pair<std::string, std::string>>;
  // The first of each pair is the name its hook notes, the second the channel's own label, so a
  // channel given to the wrong service shows up as a pair like {"clipboard", "chat"}. "control" is
  // absent because no recording hook takes it.
  EXPECT_EQ(handed->snapshot(), (Handed{{"diagnostics", "diagnostics"},
                                        {"transfer", "transfer"},
                                        {"clipboard", "clipboard"},
                                        {"repairs", "remediate"},
                                        {"chat window", "chat"}}));
  EXPECT_EQ(handed->viewer_name, "Tess");
}

}  // namespace
