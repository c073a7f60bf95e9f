// A session whose media connection is gone for good ends by itself: the connection-state callback's
// request runs through the run loop against a session that records what the core asks of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json.h"
#include "config/held_credentials.h"
#include "main/agent.h"
#include "main/dispatch.h"
#include "session/session.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "main/recording_session.h"

namespace asio = boost::asio;
using common::json::Json;
using State = webrtc::PeerConnectionState;

namespace {

using test_main::RecordingSession;

class MediaLost : public ::testing::Test {
 protected:
  MediaLost() {
    auto [out_tx, out_rx] = common::make_channel<std::string>();
    sender = signaling::SignalingSender(std::move(out_tx));
    outbound = std::move(out_rx);
    state.credentials = std::make_shared<config::HeldCredentials>(std::filesystem::path(dir.path()) / "credentials.json");
    state.session_password = "abc234";
    console = std::tmpfile();
    state.console = console;
    state.start_session = [this](app::SessionStartRequest req)
        -> asio::awaitable<common::Result<std::unique_ptr<app::PeerSession>>> {
      // The session's own callback reaches the core through the request's end-session sender.
      session_end = req.end_session;
      co_return std::unique_ptr<app::PeerSession>(new RecordingSession(req.session_id, &calls));
    };
    auto [end_tx, end_rx] = common::make_channel<app::EndSessionRequest>();
    state.end_session = std::move(end_tx);
    end_requests = std::move(end_rx);
    worker = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~MediaLost() override {
    io.stop();
    worker.join();
    std::fclose(console);
  }

  common::Status handle(std::string_view type, const Json& data) {
    signaling::Envelope env{std::string(type), data};
    return asio::co_spawn(io, app::handle_message(state, env, sender), asio::use_future).get();
  }

  // Admits the viewer and starts its session as the server's messages do.
  void run_session(const char* id) {
    ASSERT_TRUE(handle("incoming", {{"session_id", id}, {"viewer_name", "Tech"}, {"password", "abc234"}}));
    ASSERT_TRUE(handle("session_ready", {{"session_id", id}, {"viewer_name", "Tech"}, {"ice_servers", Json::array()}}));
    ASSERT_TRUE(state.session);
    sent();
  }

  // Serves what the session's callbacks queued, then stops the loop by ending its signaling events.
  void serve_requests() {
    auto [ctrl_tx, ctrl_rx] = common::make_channel<app::CtrlC>();
    std::optional<signaling::EventReceiver> events;
    {
      auto [ev_tx, ev_rx] = common::make_channel<signaling::SignalingEvent>();
      events.emplace(std::move(ev_rx));
    }
    // The end-session source is looked at first on every pass, so every request is served.
    app::LoopSources sources{std::move(ctrl_rx), std::move(*events), std::move(end_requests)};
    auto done = asio::co_spawn(io, app::run_loop(state, sender, std::move(sources), [] { return 2u; }),
                               asio::use_future);
    EXPECT_TRUE(done.get());
  }

  std::vector<Json> sent() {
    std::vector<Json> out;
    while (auto m = outbound.try_receive()) out.push_back(Json::parse(*m));
    return out;
  }

  test_support::TempDir dir;
  asio::io_context io;
  std::thread worker;
  app::AgentState state;
  signaling::SignalingSender sender;
  common::Receiver<std::string> outbound;
  app::EndSessionReceiver end_requests;
  app::EndSessionSender session_end;
  std::FILE* console;
  std::vector<std::string> calls;
};

}  // namespace

TEST_F(MediaLost, FailedOrClosedEndsTheSessionOnceAndTheNextViewerIsAdmitted) {
  const std::vector<std::vector<State>> cases = {
      {State::Failed},
      {State::Closed},
      {State::Connecting, State::Connected, State::Failed, State::Closed, State::Failed},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& states = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    calls.clear();
    auto [end_tx, end_rx] = common::make_channel<app::EndSessionRequest>();
    state.end_session = std::move(end_tx);
    end_requests = std::move(end_rx);
    run_session("s1");
    test_support::LogCapture logs;
    for (State s : states) session::on_connection_state("s1", session_end, s);
    serve_requests();

    EXPECT_EQ(calls, std::vector<std::string>{"close s1"});
    auto msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].dump(), R"({"data":{"reason":"media connection lost","session_id":"s1"},"type":"close"})");
    EXPECT_EQ(logs.with_message("session ended").size(), 1u);
    EXPECT_TRUE(logs.contains("INFO velkarion_connect_agent: session ended session=s1 reason=media connection lost"));
    EXPECT_FALSE(state.admitted_session_id);
    EXPECT_FALSE(state.session);
    // Back online: the next viewer with the password gets in.
    ASSERT_TRUE(handle("incoming", {{"session_id", "s2"}, {"viewer_name", "Next"}, {"password", "abc234"}}));
    EXPECT_EQ(sent()[0]["type"], "accept");
    state.admitted_session_id.reset();
  }
}

TEST_F(MediaLost, FailedKeepsItsWarningAndDisconnectedEndsNothing) {
  run_session("s1");
  test_support::LogCapture logs;
  for (State s : {State::New, State::Connecting, State::Connected, State::Disconnected, State::Connected})
    session::on_connection_state("s1", session_end, s);
  EXPECT_FALSE(end_requests.try_receive()) << "only a lost connection asks for an end";
  EXPECT_TRUE(logs.contains("DEBUG velkarion_connect_agent::session: media state session=s1 other=Disconnected"));

  session::on_connection_state("s1", session_end, State::Failed);
  EXPECT_TRUE(logs.contains(
      "WARN velkarion_connect_agent::session: media connection failed; a TURN relay is usually what is missing "
      "session=s1"));
  auto request = end_requests.try_receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->session_id, "s1");
  EXPECT_EQ(request->reason, "media connection lost");
}

TEST_F(MediaLost, AStateOfASessionNoLongerCurrentDoesNothing) {
  // "peer_gone" ended the session first; its failure arrives afterwards.
  run_session("s1");
  ASSERT_TRUE(handle("peer_gone", {{"session_id", "s1"}, {"reason", "viewer left"}}));
  // A later session runs when the first one's late states arrive.
  run_session("s2");
  test_support::LogCapture logs;
  session::on_connection_state("s1", session_end, State::Failed);
  session::on_connection_state("s1", session_end, State::Closed);
  serve_requests();
  // The late states close nothing; s2 is closed by the loop's own end, which closes a session it holds.
  EXPECT_EQ(calls, (std::vector<std::string>{"close s1", "close s2"})) << "only peer_gone and the end closed anything";
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(logs.with_message("session ended").empty());
}
