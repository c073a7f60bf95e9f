#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json.h"
#include "config/credentials.h"
#include "config/held_credentials.h"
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
    state.credentials = std::make_shared<config::HeldCredentials>(path);
    state.session_password = "abc234";
    console = std::tmpfile();
    state.console = console;
    state.start_session = [this](app::SessionStartRequest req)
        -> asio::awaitable<common::Result<std::unique_ptr<app::PeerSession>>> {
      calls.push_back("start " + req.session_id + " " + req.viewer_name);
      if (fail_start) co_return common::Error("no capture here");
      co_return std::unique_ptr<app::PeerSession>(new RecordingSession(req.session_id, &calls, &refuse_signals));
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
  std::filesystem::path path = std::filesystem::path(dir.path()) / "credentials.json";
  asio::io_context io;
  std::thread worker;
  app::AgentState state;
  signaling::SignalingSender sender;
  common::Receiver<std::string> outbound;
  std::FILE* console;
  std::vector<std::string> calls;
  bool fail_start = false;
  std::optional<std::string> refuse_signals;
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
  auto saved = config::load_credentials(path);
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
  ASSERT_TRUE(state.credentials->save(creds));

  ASSERT_TRUE(handle("incoming", incoming("u1", "Zq7#long-pass")));
  EXPECT_EQ(sent()[0]["type"], "accept");
  state.admitted_session_id.reset();

  // Cleared by another process: it stops admitting at the next "incoming".
  creds.unattended_hash.reset();
  ASSERT_TRUE(config::save_credentials(creds, path));
  ASSERT_TRUE(handle("incoming", incoming("u2", "Zq7#long-pass")));
  EXPECT_EQ(sent()[0]["data"]["reason"], "incorrect password");

  // Set again by another process: it admits at the next "incoming".
  creds.unattended_hash = *hash;
  ASSERT_TRUE(config::save_credentials(creds, path));
  ASSERT_TRUE(handle("incoming", incoming("u2b", "Zq7#long-pass")));
  EXPECT_EQ(sent()[0]["type"], "accept");
  state.admitted_session_id.reset();

  // A file that is not a credentials record refuses too.
  std::ofstream(path) << "not json";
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

TEST_F(AgentFixture, PeerGoneEndsOnlyTheSessionItNames) {
  Json ready{{"session_id", "s2"}, {"viewer_name", "Tech"}, {"ice_servers", Json::array()}};
  ASSERT_TRUE(handle("incoming", incoming("s2", "abc234")));
  ASSERT_TRUE(handle("session_ready", ready));
  sent();
  test_support::LogCapture logs("velkarion_connect_agent=debug");
  // Late news of an earlier session, and of one that never was: the running one goes on, admitted.
  for (const char* other : {"s1", "s0"})
    ASSERT_TRUE(handle("peer_gone", {{"session_id", other}, {"reason", "viewer left"}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"start s2 Tech"}));
  EXPECT_EQ(state.admitted_session_id, "s2");
  ASSERT_TRUE(state.session);
  EXPECT_TRUE(logs.contains("DEBUG velkarion_connect_agent: ignoring peer_gone for a session that is not the current "
                            "one session=s1"))
      << logs.text();
  EXPECT_TRUE(logs.with_message("session ended").empty());
  ASSERT_TRUE(handle("incoming", incoming("s3", "abc234")));
  EXPECT_EQ(sent()[0]["data"]["reason"], "device is already in a session");

  // Its own "peer_gone" ends it and lets the next viewer in.
  ASSERT_TRUE(handle("peer_gone", {{"session_id", "s2"}, {"reason", "viewer left"}}));
  EXPECT_EQ(calls.back(), "close s2");
  EXPECT_FALSE(state.admitted_session_id);
  ASSERT_TRUE(handle("incoming", incoming("s4", "abc234")));
  EXPECT_EQ(sent()[0]["type"], "accept");
  // A viewer admitted and gone before its session started is let go as well.
  ASSERT_TRUE(handle("peer_gone", {{"session_id", "s4"}, {"reason", "viewer left"}}));
  EXPECT_FALSE(state.admitted_session_id);
  EXPECT_TRUE(logs.contains("session ended session=s4 reason=viewer left"));
}

TEST_F(AgentFixture, ARefusedViewerSignalEndsOnlyThatSession) {
  ASSERT_TRUE(handle("incoming", incoming("s1", "abc234")));
  ASSERT_TRUE(handle("session_ready", {{"session_id", "s1"}, {"viewer_name", "T"}, {"ice_servers", Json::array()}}));
  sent();
  refuse_signals = "set_remote_description: Not in the correct state (stable)";
  test_support::LogCapture logs;
  // The handling succeeds: the agent stays online.
  ASSERT_TRUE(handle("signal", {{"session_id", "s1"}, {"payload", {{"description", {{"type", "answer"}, {"sdp", "v=0"}}}}}}));
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].dump(),
            R"({"data":{"reason":"the viewer's connection offer was refused","session_id":"s1"},"type":"close"})");
  EXPECT_EQ(calls.back(), "close s1");
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.admitted_session_id);
  EXPECT_TRUE(logs.contains("WARN velkarion_connect_agent: the viewer's signal was refused; ending the session "
                            "session=s1 err=set_remote_description: Not in the correct state (stable)"))
      << logs.text();
  EXPECT_TRUE(logs.contains("INFO velkarion_connect_agent: session ended session=s1 "
                            "reason=the viewer's connection offer was refused"))
      << logs.text();
  // The next viewer is admitted.
  ASSERT_TRUE(handle("incoming", incoming("s2", "abc234")));
  EXPECT_EQ(sent()[0]["type"], "accept");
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
  ASSERT_TRUE(state.credentials->save(creds));
  // Changed by another process since.
  creds.unattended_hash = "$argon2id$set-since";
  creds.recovery_enabled = true;
  ASSERT_TRUE(config::save_credentials(creds, path));

  ASSERT_TRUE(handle("error", {{"code", "unauthorized"}, {"message", "unknown device"}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(sent()[0]["type"], "register");
  ASSERT_TRUE(handle("registered", {{"device_id", "444555666"}, {"device_secret", "new"}}));
  auto saved = config::load_credentials(path);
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

// The device ID is the server's text: in the box it is escaped as log text is, so it can neither drive
// the terminal nor draw a row of its own; the credentials window gets the display form unchanged.
TEST_F(AgentFixture, DeviceIdHoldingControlsIsEscapedInTheBox) {
  struct Case {
    std::string id;
    std::string row;  // the Device ID row as printed
  } cases[] = {
      // Nine bytes: grouped first, then escaped.
      {"12\x1b[2J789", "  \u2502  Device ID     12\\u{1b} [2J 789        \u2502\n"},
      {"\x1b]0;owned\x07", "  \u2502  Device ID     \\u{1b}]0;owned\\u{7}     \u2502\n"},
      {"ab\u202Etxt.exe", "  \u2502  Device ID     ab\\u{202e}txt.exe       \u2502\n"},
      {"a\u2028" "b\u2066", "  \u2502  Device ID     a\\u{2028}b\\u{2066}      \u2502\n"},
      {"\xC2\x9B" "31m\x9B", "  \u2502  Device ID     \\u{9b}31m\xEF\xBF\xBD              \u2502\n"},
      // A forged password row stays inside the device ID's own row.
      {"x\r\n  \u2502  Password      hunter2",
       "  \u2502  Device ID     x\\r\\n  \u2502  Password      hunter2\u2502\n"},
  };
  for (const auto& c : cases) {
    std::fclose(console);
    console = std::tmpfile();
    state.console = console;
    test_support::LogCapture logs;
    app::announce_online(state, c.id);
    const std::string text = console_text();
    EXPECT_NE(text.find(c.row), std::string::npos) << text;
    // Line feeds end the box's own lines; no other control byte reaches the terminal.
    for (unsigned char b : text) EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
    auto shown = state.shown->lock();
    ASSERT_TRUE(shown->has_value());
    EXPECT_EQ((*shown)->device_id, app::device_id_display_form(c.id));
    auto online = logs.with_message("online");
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].field("device"), c.id);
    EXPECT_EQ(online[0].line.find_first_of("\r\n\x1b"), std::string::npos) << online[0].line;
  }
}

TEST(Admission, ConstantTimeCompare) {
  EXPECT_TRUE(app::constant_time_equal("abc234", "abc234"));
  EXPECT_FALSE(app::constant_time_equal("abc234", "abc235"));
  EXPECT_FALSE(app::constant_time_equal("abc234", "abc2345"));
  EXPECT_TRUE(app::constant_time_equal("", ""));
}

namespace {

// Admission over a fake clock, with an unattended hash stored and a verifier that counts its calls
// (each call stands for one Argon2 computation).
class LockoutFixture : public AgentFixture {
 protected:
  LockoutFixture() {
    EXPECT_TRUE(state.credentials->save({"123456789", "s3cret", "$argon2id$stand-in"}));
    state.now = [this] { return clock; };
    state.verify_unattended = [this](std::string_view password, std::string_view) {
      ++verified;
      return password == "perm-pass-1";
    };
  }

  // Offers `password` after `advance` has passed; the answer is "accept" or the reason of the "reject".
  std::string offer(const std::string& password, std::chrono::milliseconds advance = {}) {
    clock += advance;
    const std::string session = "s" + std::to_string(++offered);
    EXPECT_TRUE(handle("incoming", incoming(session.c_str(), password.c_str())));
    auto msgs = sent();
    if (msgs.size() != 1) return "answers: " + std::to_string(msgs.size());
    if (msgs[0]["type"] == "accept") {
      state.admitted_session_id.reset();
      return "accept";
    }
    return msgs[0]["data"]["reason"];
  }

  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  int verified = 0;
  int offered = 0;
};

constexpr const char* kWrong = "incorrect password";
constexpr const char* kLocked = "too many incorrect passwords; try again later";
constexpr const char* kBusy = "device is already in a session";

struct Offer {
  const char* password;  // "abc234" is the session password, "perm-pass-1" the unattended one
  int advance_ms;
  const char* answer;
  int verified;  // unattended checks so far
  bool busy = false;  // a viewer is in a session at that moment
};

struct LockoutCase {
  const char* name;
  std::vector<Offer> offers;
  std::vector<std::string> lockouts;  // the "seconds" of each lock-out started
};

}  // namespace

TEST_F(LockoutFixture, RepeatedWrongPasswordsLockEveryViewerOutForLongerEachTime) {
  const std::vector<LockoutCase> cases{
      {"four wrong, then the right password admits at once",
       {{"x1", 0, kWrong, 1}, {"x2", 0, kWrong, 2}, {"x3", 0, kWrong, 3}, {"x4", 0, kWrong, 4},
        {"abc234", 0, "accept", 4}},
       {}},
      {"five wrong lock out for 1 s without verifying anything; then the right password admits and the count "
       "starts again",
       {{"x1", 0, kWrong, 1}, {"x2", 0, kWrong, 2}, {"x3", 0, kWrong, 3}, {"x4", 0, kWrong, 4}, {"x5", 0, kWrong, 5},
        {"abc234", 0, kLocked, 5}, {"perm-pass-1", 999, kLocked, 5}, {"perm-pass-1", 1, "accept", 6},
        {"x6", 0, kWrong, 7}, {"x7", 0, kWrong, 8}, {"x8", 0, kWrong, 9}, {"x9", 0, kWrong, 10},
        {"abc234", 0, "accept", 10}},
       {"1"}},
      {"seven wrong give 1, 2 and 4 s",
       {{"x1", 0, kWrong, 1}, {"x2", 0, kWrong, 2}, {"x3", 0, kWrong, 3}, {"x4", 0, kWrong, 4}, {"x5", 0, kWrong, 5},
        {"x6", 1000, kWrong, 6}, {"abc234", 1999, kLocked, 6}, {"x7", 1, kWrong, 7}, {"abc234", 3999, kLocked, 7},
        {"abc234", 1, "accept", 7}},
       {"1", "2", "4"}},
      {"a busy refusal neither counts nor resets",
       {{"x1", 0, kWrong, 1}, {"x2", 0, kWrong, 2}, {"x3", 0, kWrong, 3}, {"x4", 0, kWrong, 4},
        {"x5", 0, kBusy, 4, true}, {"abc234", 0, kBusy, 4, true}, {"x5", 0, kWrong, 5}, {"abc234", 0, kLocked, 5}},
       {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.password_lockout = {};
    verified = 0;
    test_support::LogCapture logs;
    for (size_t i = 0; i < c.offers.size(); ++i) {
      const Offer& o = c.offers[i];
      SCOPED_TRACE(i);
      if (o.busy) state.admitted_session_id = "running";
      EXPECT_EQ(offer(o.password, std::chrono::milliseconds(o.advance_ms)), o.answer);
      state.admitted_session_id.reset();
      EXPECT_EQ(verified, o.verified);
    }
    std::vector<std::string> lockouts;
    for (const auto& e : logs.with_message("too many incorrect passwords; refusing viewers for a while")) {
      EXPECT_EQ(e.level, common::logging::Level::Warn);
      lockouts.push_back(e.field("seconds"));
    }
    EXPECT_EQ(lockouts, c.lockouts);
  }
}

TEST_F(LockoutFixture, TheLockoutDoublesUpToFiveMinutesAndNoFurther) {
  test_support::LogCapture logs;
  for (int i = 0; i < 5; ++i) offer("wrong");
  std::chrono::seconds waited{1};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(offer("abc234", waited - std::chrono::milliseconds(1)), kLocked);
    EXPECT_EQ(offer("wrong", std::chrono::milliseconds(1)), kWrong);
    waited = std::min(waited * 2, std::chrono::seconds(300));
  }
  std::vector<std::string> lockouts;
  for (const auto& e : logs.with_message("too many incorrect passwords; refusing viewers for a while"))
    lockouts.push_back(e.field("seconds"));
  EXPECT_EQ(lockouts, (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "64", "128", "256", "300", "300",
                                                "300", "300"}));
}

TEST_F(LockoutFixture, AFloodIsRefusedUnjudgedWithOneLineForTheWholeLockout) {
  test_support::LogCapture logs;
  // 200 guesses, one a millisecond: only the first five are judged, each costing one unattended check.
  for (int i = 0; i < 200; ++i) offer("guess" + std::to_string(i), std::chrono::milliseconds(1));
  EXPECT_EQ(verified, 5);
  EXPECT_EQ(state.password_lockout.wrong_in_a_row(), 5u);
  EXPECT_EQ(logs.with_message("refusing: incorrect password").size(), 5u);
  EXPECT_EQ(logs.lines().size(), 6u) << logs.text();

  EXPECT_EQ(offer("abc234", std::chrono::seconds(1)), "accept");
  auto ended = logs.with_message("viewer lock-out ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, common::logging::Level::Info);
  EXPECT_EQ(ended[0].field("refused"), "195");
  EXPECT_EQ(state.password_lockout.wrong_in_a_row(), 0u);
}

TEST(ViewerLabel, TrimsUnicodeWhiteSpaceAndFallsBackToSupport) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Ann", "Ann"},
      {"  Ann Tech \t", "Ann Tech"},
      {"\u3000Ann\u3000", "Ann"},
      {"\u00a0Ann\u2028", "Ann"},
      {"\u2028\u00a0 Ann Lee\u3000 ", "Ann Lee"},
      {"Ann\u00a0Lee", "Ann\u00a0Lee"},
      {"", "Support"},
      {"   ", "Support"},
      {"\u3000", "Support"},
      {"\u00a0", "Support"},
      {"\u2028", "Support"},
      {"\u3000\u00a0\u2028 \t", "Support"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(app::viewer_label(name), label) << name;
}

TEST_F(AgentFixture, WhatIsShownIsWhatAdmitsWhoeverChangedTheCredentials) {
  auto hash = unattended::hash_password("Zq7#long-pass");
  ASSERT_TRUE(hash);
  config::Credentials creds{"123456789", "s3cret", std::nullopt};
  ASSERT_TRUE(state.credentials->save(creds));
  auto shown_unattended = [this] {
    auto shown = state.shown->lock();
    return shown->has_value() && (*shown)->unattended;
  };
  auto announce = [this] {
    std::fclose(console);
    console = std::tmpfile();
    state.console = console;
    EXPECT_TRUE(handle("hello_ok", {{"device_id", "123456789"}}));
    return console_text();
  };
  auto admits = [this](const char* password) {
    EXPECT_TRUE(handle("incoming", incoming("u", password)));
    state.admitted_session_id.reset();
    return sent()[0]["type"] == "accept";
  };
  const std::string on = "Unattended access is ON", off = "Unattended access is off.";

  // Set by another process ("--set-password"): the next announcement says so, and the password admits.
  creds.unattended_hash = *hash;
  ASSERT_TRUE(config::save_credentials(creds, path));
  EXPECT_NE(announce().find(on), std::string::npos);
  EXPECT_TRUE(shown_unattended());
  EXPECT_TRUE(admits("Zq7#long-pass"));

  // Cleared by the agent itself on another thread (the technician's change): at once, no file read.
  std::thread([&] {
    auto cleared = creds;
    cleared.unattended_hash.reset();
    EXPECT_TRUE(state.credentials->save(cleared));
  }).join();
  EXPECT_NE(announce().find(off), std::string::npos);
  EXPECT_FALSE(shown_unattended());
  EXPECT_FALSE(admits("Zq7#long-pass"));

  // Set again, then the file cannot be read when the server rejects the device: the hash set aside
  // comes from the held copy, so the next registration keeps the unattended password.
  ASSERT_TRUE(state.credentials->save(creds));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_TRUE(admits("Zq7#long-pass"));
  ASSERT_TRUE(handle("error", {{"code", "unauthorized"}, {"message", "unknown device"}}));
  EXPECT_EQ(sent()[0]["type"], "register");
  ASSERT_TRUE(handle("registered", {{"device_id", "444555666"}, {"device_secret", "new"}}));
  auto saved = config::load_credentials(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->unattended_hash, *hash);
  EXPECT_TRUE(shown_unattended());
}
