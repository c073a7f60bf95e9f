#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json.h"
#include "config/credentials.h"
#include "main/admission.h"
#include "main/agent.h"
#include "main/announce.h"
#include "main/dispatch.h"
#include "signaling/envelope.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "unattended/password.h"
#include "main/recording_session.h"

namespace asio = boost::asio;
using common::json::Json;

namespace {

using test_main::RecordingSession;

class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() {
    auto [out_tx, out_rx] = common::make_channel<std::string>();
    sender = signaling::SignalingSender(std::move(out_tx));
    outbound = std::move(out_rx);
    state.settings = {"ws://127.0.0.1:1/ws", "TEST-PC"};
    state.credentials_path = std::filesystem::path(dir.path()) / "credentials.json";
    state.session_password = "abc234";
    console = std::tmpfile();
    state.console = console;
    state.start_session = [this](app::SessionStartRequest req)
        -> asio::awaitable<common::Result<std::unique_ptr<app::PeerSession>>> {
      calls.push_back("start " + req.session_id + " " + req.viewer_name);
      if (fail_start) co_return common::Error("no capture here");
      co_return std::unique_ptr<app::PeerSession>(new RecordingSession(req.session_id, &calls));
    };
  }
  ~AgentFixture() override { std::fclose(console); }

  // Every message queued so far, as {type, data}.
  std::vector<Json> sent() {
    std::vector<Json> out;
    while (auto m = outbound.try_receive()) out.push_back(Json::parse(*m));
    return out;
  }

  common::Status handle(std::string_view type, const Json& data) {
    signaling::Envelope env{std::string(type), data};
    return asio::co_spawn(io, app::handle_message(state, env, sender), asio::use_future).get();
  }

  std::string console_text() {
    std::fflush(console);
    std::rewind(console);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console)) > 0) text.append(buf, n);
    return text;
  }

  void SetUp() override { worker = std::thread([this] { auto g = asio::make_work_guard(io); io.run(); }); }
  void TearDown() override {
    io.stop();
    worker.join();
  }

  test_support::TempDir dir;
  asio::io_context io;
  std::thread worker;
  app::AgentState state;
  signaling::SignalingSender sender;
  common::Receiver<std::string> outbound;
  std::FILE* console;
  std::vector<std::string> calls;
  bool fail_start = false;
};

Json incoming(const char* session, const char* password, const char* viewer = "Tech") {
  return Json{{"session_id", session}, {"viewer_name", viewer}, {"password", password}};
}

}  // namespace

TEST_F(AgentFixture, FirstStartRegistersStoresCredentialsAndAnnounces) {
  ASSERT_TRUE(app::send_hello(state, sender));
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].dump(), R"({"data":{"name":"TEST-PC","os":"windows","version":"0.1.0"},"type":"register"})");

  test_support::LogCapture logs;
  ASSERT_TRUE(handle("registered", {{"device_id", "123456789"}, {"device_secret", "s3cret"}}));
  auto saved = config::load_credentials(state.credentials_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->device_id, "123456789");
  EXPECT_EQ(console_text(), app::online_box("123 456 789", "abc234", false));
  EXPECT_TRUE(logs.contains("INFO velkarion_connect_agent: online device=123456789"));
  {
    auto shown = state.shown->lock();
    ASSERT_TRUE(shown->has_value());
    EXPECT_EQ((*shown)->device_id, "123 456 789");
  }
  // On the next connection the device says hello with what it was given.
  ASSERT_TRUE(app::send_hello(state, sender));
  auto hello = sent();
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0]["type"], "hello");
  EXPECT_EQ(hello[0]["data"]["device_secret"], "s3cret");
  EXPECT_EQ(hello[0]["data"]["role"], "agent");
}

TEST_F(AgentFixture, AdmissionBySessionPasswordBusyAndWrongPassword) {
  test_support::LogCapture logs;
  ASSERT_TRUE(handle("incoming", incoming("s1", "abc234")));
  ASSERT_TRUE(handle("incoming", incoming("s2", "abc234", "")));
  ASSERT_TRUE(handle("incoming", incoming("s3", "ABC234")));
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].dump(), R"({"data":{"session_id":"s1"},"type":"accept"})");
  EXPECT_EQ(msgs[1].dump(), R"({"data":{"reason":"device is already in a session","session_id":"s2"},"type":"reject"})");
  EXPECT_EQ(msgs[2]["data"]["reason"], "device is already in a session");
  EXPECT_EQ(state.admitted_session_id, "s1");
  EXPECT_TRUE(logs.contains("admitting viewer viewer=Tech session=s1 method=session password"));
  EXPECT_TRUE(logs.contains("refusing: already in a session viewer=unnamed viewer active=s1"));

  state.admitted_session_id.reset();
  ASSERT_TRUE(handle("incoming", incoming("s4", "abc234 ")));
  EXPECT_EQ(sent()[0]["data"]["reason"], "incorrect password");
  EXPECT_FALSE(state.admitted_session_id);
}

TEST_F(AgentFixture, UnattendedPasswordIsCheckedAgainstTheFileAsItIsNow) {
  auto hash = unattended::hash_password("Zq7#long-pass");
  ASSERT_TRUE(hash);
  config::Credentials creds{"123456789", "s3cret", *hash};
  ASSERT_TRUE(config::save_credentials(creds, state.credentials_path));
  state.credentials = creds;

  ASSERT_TRUE(handle("incoming", incoming("u1", "Zq7#long-pass")));
  EXPECT_EQ(sent()[0]["type"], "accept");
  state.admitted_session_id.reset();

  // Cleared by another process: the copy loaded at start still holds the hash, the file does not.
  creds.unattended_hash.reset();
  ASSERT_TRUE(config::save_credentials(creds, state.credentials_path));
  ASSERT_TRUE(handle("incoming", incoming("u2", "Zq7#long-pass")));
  EXPECT_EQ(sent()[0]["data"]["reason"], "incorrect password");

  // A file that cannot be read refuses too.
  std::ofstream(state.credentials_path) << "not json";
  ASSERT_TRUE(handle("incoming", incoming("u3", "Zq7#long-pass")));
  EXPECT_EQ(sent()[0]["type"], "reject");
}

TEST_F(AgentFixture, SessionReadyStartsOnlyTheAdmittedSessionOnce) {
  Json ready{{"session_id", "s1"}, {"viewer_name", "Tech"}, {"ice_servers", Json::array()}, {"polite", false}};
  test_support::LogCapture logs;
  ASSERT_TRUE(handle("session_ready", ready));  // never admitted
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(handle("incoming", incoming("s1", "abc234")));
  ASSERT_TRUE(handle("session_ready", ready));
  ASSERT_TRUE(handle("session_ready", ready));  // a repeat does not replace the running session
  EXPECT_EQ(calls, (std::vector<std::string>{"start s1 Tech"}));

  // Signals reach only the session they name.
  ASSERT_TRUE(handle("signal", {{"session_id", "other"}, {"payload", {{"candidate", {{"candidate", "x"}}}}}}));
  ASSERT_TRUE(handle("signal", {{"session_id", "s1"}, {"payload", {{"description", {{"type", "answer"}, {"sdp", "v=0"}}}}}}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("signal ", 0), 0u);

  ASSERT_TRUE(handle("peer_gone", {{"session_id", "s1"}, {"reason", "viewer left"}}));
  EXPECT_EQ(calls.back(), "close s1");
  EXPECT_FALSE(state.admitted_session_id);
  EXPECT_FALSE(state.session);
  EXPECT_TRUE(logs.contains("session ended session=s1 reason=viewer left"));
}

TEST_F(AgentFixture, FailedSessionStartSaysCloseAndStaysOnline) {
  fail_start = true;
  ASSERT_TRUE(handle("incoming", incoming("s1", "abc234")));
  sent();
  ASSERT_TRUE(handle("session_ready", {{"session_id", "s1"}, {"viewer_name", "T"}, {"ice_servers", Json::array()}}));
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].dump(),
            R"({"data":{"reason":"the device could not start screen capture","session_id":"s1"},"type":"close"})");
  EXPECT_FALSE(state.admitted_session_id);
  ASSERT_TRUE(handle("incoming", incoming("s2", "abc234")));
  EXPECT_EQ(sent()[0]["type"], "accept");
}

TEST_F(AgentFixture, UnauthorizedReregistersWithTheHashInTheFileNow) {
  config::Credentials creds{"111222333", "old", "$argon2id$old-at-start"};
  state.credentials = creds;
  creds.unattended_hash = "$argon2id$set-since";
  creds.recovery_enabled = true;
  ASSERT_TRUE(config::save_credentials(creds, state.credentials_path));

  ASSERT_TRUE(handle("error", {{"code", "unauthorized"}, {"message", "unknown device"}}));
  EXPECT_FALSE(std::filesystem::exists(state.credentials_path));
  EXPECT_EQ(sent()[0]["type"], "register");
  ASSERT_TRUE(handle("registered", {{"device_id", "444555666"}, {"device_secret", "new"}}));
  auto saved = config::load_credentials(state.credentials_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->unattended_hash, "$argon2id$set-since");
  EXPECT_FALSE(saved->recovery_enabled);
  EXPECT_NE(console_text().find("Unattended access is ON"), std::string::npos);
}

TEST_F(AgentFixture, DecodingFailuresEndTheRunAndOddTypesDoNot) {
  for (const char* type : {"hello_ok", "registered", "incoming", "session_ready", "signal", "peer_gone", "error"})
    EXPECT_FALSE(handle(type, Json())) << type;
  test_support::LogCapture logs("velkarion_connect_agent=debug");
  EXPECT_TRUE(handle("pong", Json()));
  EXPECT_TRUE(handle("ping", Json()));
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("DEBUG velkarion_connect_agent: ignoring unknown message msg_type=ping"));
}

TEST_F(AgentFixture, CtrlCWithAnAdmittedViewerQueuesCloseAndSucceeds) {
  auto [ctrl_tx, ctrl_rx] = common::make_channel<app::CtrlC>();
  auto [ev_tx, ev_rx] = common::make_channel<signaling::SignalingEvent>();
  auto [end_tx, end_rx] = common::make_channel<app::EndSessionRequest>();
  state.admitted_session_id = "s9";
  ctrl_tx.send(app::CtrlC{});
  auto result = asio::co_spawn(io, app::run_loop(state, sender, {std::move(ctrl_rx), std::move(ev_rx), std::move(end_rx)},
                                                 [] { return 0u; }),
                               asio::use_future)
                    .get();
  EXPECT_TRUE(result);
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].dump(), R"({"data":{"reason":"agent shutting down","session_id":"s9"},"type":"close"})");
}

TEST_F(AgentFixture, EndOfTheEventQueueEndsTheRunWithSuccessAfterQueuedEvents) {
  auto [ctrl_tx, ctrl_rx] = common::make_channel<app::CtrlC>();
  auto [end_tx, end_rx] = common::make_channel<app::EndSessionRequest>();
  std::optional<signaling::EventReceiver> ev_rx;
  {
    auto [ev_tx, rx] = common::make_channel<signaling::SignalingEvent>();
    ev_rx.emplace(std::move(rx));
    ev_tx.send(signaling::Connected{});
    ev_tx.send(signaling::Lost{});
  }
  test_support::LogCapture logs;
  auto result = asio::co_spawn(io, app::run_loop(state, sender, {std::move(ctrl_rx), std::move(*ev_rx), std::move(end_rx)},
                                                 [] { return 1u; }),
                               asio::use_future)
                    .get();
  EXPECT_TRUE(result);
  EXPECT_EQ(sent()[0]["type"], "register");
  EXPECT_TRUE(logs.contains("WARN velkarion_connect_agent: signaling lost; reconnecting"));
  EXPECT_TRUE(logs.contains("ERROR velkarion_connect_agent: signaling task exited"));
}

// However the run ends, a session still held is closed before the run returns: left unclosed, its
// capture thread and its pipeline ran on while the process exited. An error still ends the run with it,
// and nothing is queued for the viewer on these paths.
TEST_F(AgentFixture, TheRunsEndClosesASessionStillHeld) {
  for (bool with_error : {true, false}) {
    SCOPED_TRACE(with_error ? "hello cannot be queued" : "the event queue ended");
    calls.clear();
    auto [ctrl_tx, ctrl_rx] = common::make_channel<app::CtrlC>();
    auto [end_tx, end_rx] = common::make_channel<app::EndSessionRequest>();
    std::optional<signaling::EventReceiver> ev_rx;
    std::optional<common::Sender<signaling::SignalingEvent>> ev_tx;
    {
      auto [tx, rx] = common::make_channel<signaling::SignalingEvent>();
      ev_rx.emplace(std::move(rx));
      ev_tx.emplace(std::move(tx));
    }
    state.session = std::make_unique<RecordingSession>("s7", &calls);
    auto [out_tx, out_rx] = common::make_channel<std::string>();
    signaling::SignalingSender loop_sender(std::move(out_tx));
    if (with_error) {
      out_rx.close();  // the connection task is gone: the hello cannot be queued
      ev_tx->send(signaling::Connected{});
    } else {
      ev_tx.reset();
    }
    auto result = asio::co_spawn(io, app::run_loop(state, loop_sender, {std::move(ctrl_rx), std::move(*ev_rx), std::move(end_rx)},
                                                   [] { return 1u; }),
                                 asio::use_future)
                      .get();
    EXPECT_EQ(static_cast<bool>(result), !with_error);
    EXPECT_EQ(calls, (std::vector<std::string>{"close s7"}));
    EXPECT_FALSE(state.session);
    if (!with_error) {
      EXPECT_FALSE(out_rx.try_receive());
    }
  }
}

TEST_F(AgentFixture, EndSessionClosesTheSessionAndTheAgentStaysOnline) {
  auto [ctrl_tx, ctrl_rx] = common::make_channel<app::CtrlC>();
  auto [ev_tx, ev_rx] = common::make_channel<signaling::SignalingEvent>();
  auto [end_tx, end_rx] = common::make_channel<app::EndSessionRequest>();
  state.admitted_session_id = "s5";
  state.session = std::make_unique<RecordingSession>("s5", &calls);
  end_tx.send({});
  end_tx.send({});
  ctrl_tx.send({});
  auto loop = asio::co_spawn(io, app::run_loop(state, sender, {std::move(ctrl_rx), std::move(ev_rx), std::move(end_rx)},
                                               [] { return 2u; }),
                             asio::use_future);
  // Every pass looks at the end-session source first, so both requests are served before Ctrl-C.
  EXPECT_TRUE(loop.get());
  EXPECT_EQ(calls, (std::vector<std::string>{"close s5"}));
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["data"]["reason"], "ended by the person being helped");
}

TEST(OnlineBox, LayoutAndDisplayForm) {
  EXPECT_EQ(app::device_id_display_form("123456789"), "123 456 789");
  for (const char* id : {"12345678", "1234567890", ""}) EXPECT_EQ(app::device_id_display_form(id), id);
  std::string line;
  for (int i = 0; i < 40; ++i) line += "\u2500";
  EXPECT_EQ(app::online_box("123 456 789", "abc234", false),
            "\n  \u250c" + line + "\u2510\n"
            "  \u2502  Device ID     123 456 789             \u2502\n"
            "  \u2502  Password      abc234                  \u2502\n"
            "  \u2514" + line + "\u2518\n"
            "  Unattended access is off. Run --set-password to enable it.\n"
            "  Waiting for a connection. Ctrl-C to stop.\n\n");
  std::string on = app::online_box("x", "y", true);
  EXPECT_NE(on.find("  Unattended access is ON \u2014 this machine can be reached with its\n"
                    "  permanent password even when nobody is here.\n"),
            std::string::npos);
  // A long value is printed whole and pushes the border out.
  EXPECT_NE(app::online_box(std::string(30, 'a'), "p", false).find(std::string(30, 'a') + "\u2502"), std::string::npos);
}

TEST(Admission, ConstantTimeCompare) {
  EXPECT_TRUE(app::constant_time_equal("abc234", "abc234"));
  EXPECT_FALSE(app::constant_time_equal("abc234", "abc235"));
  EXPECT_FALSE(app::constant_time_equal("abc234", "abc2345"));
  EXPECT_TRUE(app::constant_time_equal("", ""));
}
