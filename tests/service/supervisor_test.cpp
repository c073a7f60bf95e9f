#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "service/fakes.h"
#include "service/supervisor.h"
#include "support/log_capture.h"

using service::Target;
using service_test::FakeLauncher;
using service_test::FakeSessions;
using test_support::LogCapture;

namespace {

struct Loop : ::testing::Test {
  LogCapture log{"trace"};
  FakeSessions sessions;
  FakeLauncher launcher;
  service::Supervisor supervisor{sessions, launcher};

  void pass_with(const std::string& desktop) {
    sessions.desktop = desktop;
    supervisor.pass();
  }
};

}  // namespace

TEST(Target, EqualityIsExactAndTheDebugFormNamesBothFields) {
  EXPECT_EQ((Target{1, "Default"}), (Target{1, "Default"}));
  EXPECT_NE((Target{1, "Default"}), (Target{2, "Default"}));
  EXPECT_NE((Target{1, "Winlogon"}), (Target{1, "WinLogon"}));
  EXPECT_EQ(service::debug_form({1, "Winlogon"}), "Target { session_id: 1, desktop: \"Winlogon\" }");
  EXPECT_EQ(service::debug_form({7, "a\"b\\c"}), "Target { session_id: 7, desktop: \"a\\\"b\\\\c\" }");
}

TEST_F(Loop, NoWorkerForTheServicesSessionOrWithoutAConsoleSession) {
  for (uint32_t session : {0u, 0xFFFFFFFFu}) {
    sessions.session = session;
    supervisor.pass();
    EXPECT_EQ(launcher.attempts, 0) << session;
  }
  // A session appears: a worker on it; an unreadable desktop counts as Default.
  sessions.session = 3;
  sessions.desktop.reset();
  supervisor.pass();
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_EQ(launcher.started[0]->target, (Target{3, "Default"}));
  auto started = log.with_message("worker started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("session"), "3");
  EXPECT_EQ(started[0].field("desktop"), "Default");
  EXPECT_EQ(started[0].field("pid"), "1000");
  EXPECT_EQ(started[0].target, "velkarion_connect_agent::service");

  // The session goes away: the worker is terminated and nothing new starts.
  sessions.session = 0xFFFFFFFF;
  supervisor.pass();
  EXPECT_TRUE(launcher.started[0]->terminated);
  EXPECT_TRUE(launcher.started[0]->closed);
  EXPECT_FALSE(supervisor.has_worker());
  EXPECT_EQ(log.with_message("no attachable session; stopping the worker").size(), 1u);
  EXPECT_EQ(launcher.attempts, 1);
}

TEST_F(Loop, ABriefSwitchToWinlogonNeverMovesTheWorker) {
  pass_with("Default");
  for (int i = 1; i <= 3; ++i) {
    pass_with("Winlogon");
    ASSERT_TRUE(supervisor.pending());
    EXPECT_EQ(supervisor.pending()->passes, static_cast<uint32_t>(i));
  }
  pass_with("Default");
  EXPECT_FALSE(supervisor.pending());
  EXPECT_EQ(launcher.started.size(), 1u);
  EXPECT_FALSE(launcher.started[0]->terminated);
  // The count starts again from nothing: three more passes still do not move it.
  for (int i = 0; i < 3; ++i) pass_with("Winlogon");
  EXPECT_EQ(launcher.started.size(), 1u);
}

TEST_F(Loop, AMoveSeenInFourPassesRelaunchesInTheFourth) {
  pass_with("A");
  for (int i = 0; i < 3; ++i) pass_with("B");
  EXPECT_EQ(launcher.started.size(), 1u);
  pass_with("B");
  ASSERT_EQ(launcher.started.size(), 2u);
  EXPECT_TRUE(launcher.started[0]->terminated);
  EXPECT_TRUE(launcher.started[0]->closed);
  EXPECT_EQ(launcher.started[1]->target, (Target{1, "B"}));
  EXPECT_FALSE(supervisor.pending());
  auto moved = log.with_message("input moved to another desktop; relaunching the worker there");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].field("from"), "Target { session_id: 1, desktop: \"A\" }");
  EXPECT_EQ(moved[0].field("to"), "Target { session_id: 1, desktop: \"B\" }");
  EXPECT_TRUE(log.with_message("worker exited unexpectedly; restarting").empty());
}

TEST_F(Loop, AlternatingTargetsRestartTheCountAndNeverMove) {
  pass_with("A");
  for (int i = 0; i < 8; ++i) {
    pass_with(i % 2 == 0 ? "B" : "C");
    EXPECT_EQ(supervisor.pending()->passes, 1u);
  }
  EXPECT_EQ(launcher.started.size(), 1u);
}

TEST_F(Loop, AnEndedWorkerIsReplacedInTheSamePass) {
  pass_with("Default");
  launcher.started[0]->exited = true;  // also what a failed wait reports
  supervisor.pass();
  EXPECT_EQ(log.with_message("worker exited unexpectedly; restarting").size(), 1u);
  EXPECT_TRUE(launcher.started[0]->closed);
  EXPECT_FALSE(launcher.started[0]->terminated);
  ASSERT_EQ(launcher.started.size(), 2u);
  EXPECT_TRUE(supervisor.has_worker());
}

TEST_F(Loop, OnlyTheFirstFailureOfAStreakWarns) {
  launcher.failures = {"Access is denied. (os error 5)", "x", "y"};
  for (int i = 0; i < 3; ++i) supervisor.pass();
  auto warned = log.with_message("could not start the worker; will retry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, common::logging::Level::Warn);
  EXPECT_EQ(warned[0].field("err"),
            "CreateProcessAsUser: could not start the worker in the target session: Access is denied. (os error 5)");
  supervisor.pass();  // success
  EXPECT_TRUE(supervisor.has_worker());
  launcher.started[0]->exited = true;
  launcher.failures = {"again"};
  supervisor.pass();  // exits, the restart fails: a new streak warns again
  EXPECT_EQ(log.with_message("could not start the worker; will retry").size(), 2u);
  EXPECT_EQ(launcher.attempts, 5);
}

namespace {

struct Host : service::ServiceHost {
  std::vector<service::StatusReport> reports;
  std::optional<std::string> register_failure, report_failure_at_state;
  std::atomic<bool>* stop = nullptr;
  std::function<void()> on_sleep;
  int sleeps = 0;

  common::Status register_control_handler(std::atomic<bool>& flag) override {
    if (register_failure) return common::Error(*register_failure);
    stop = &flag;
    return common::ok();
  }
  common::Status report_status(const service::StatusReport& r) override {
    reports.push_back(r);
    if (report_failure_at_state && r.current_state == std::stoul(*report_failure_at_state))
      return common::Error("The handle is invalid. (os error 6)");
    return common::ok();
  }
  void sleep_one_pass() override {
    ++sleeps;
    if (on_sleep) on_sleep();
  }
};

}  // namespace

TEST(ServiceMain, RunsReportsAndStopsTheWorkerOnStop) {
  LogCapture log;
  Host host;
  FakeSessions sessions;
  FakeLauncher launcher;
  host.on_sleep = [&] {
    if (host.sleeps == 3) service::handle_control(service::kControlStop, 0, 0, *host.stop);
  };
  service::run_service(host, sessions, launcher);
  ASSERT_EQ(host.reports.size(), 2u);
  EXPECT_EQ(host.reports[0], (service::StatusReport{0x10, 4, 0x85, 0, 0, 0, 0}));
  EXPECT_EQ(host.reports[1], (service::StatusReport{0x10, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(host.sleeps, 3);
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_TRUE(launcher.started[0]->terminated);
  EXPECT_TRUE(launcher.started[0]->closed);
  std::vector<std::string> messages;
  for (auto& e : log.events()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"service running; supervising session workers", "worker started",
                                                "stopping the worker", "service stopped"}));
}

TEST(ServiceMain, FailuresEndWithOneErrorAndNothingReportedAfterTheFirstSteps) {
  struct Case {
    std::optional<std::string> register_failure, report_failure;
    size_t reports;
    std::string err;
  } cases[] = {
      {"The service process could not connect (os error 1063)", {}, 0,
       "registering the service control handler: The service process could not connect (os error 1063)"},
      {{}, "4", 1, "The handle is invalid. (os error 6)"},
      {{}, "1", 2, "The handle is invalid. (os error 6)"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Host host;
    host.register_failure = c.register_failure;
    host.report_failure_at_state = c.report_failure;
    host.on_sleep = [&] { host.stop->store(true); };
    FakeSessions sessions;
    FakeLauncher launcher;
    service::run_service(host, sessions, launcher);
    EXPECT_EQ(host.reports.size(), c.reports) << c.err;
    auto errors = log.with_message("service stopped with an error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, common::logging::Level::Error);
    EXPECT_EQ(errors[0].field("err"), c.err);
    EXPECT_TRUE(log.with_message("service stopped").empty());
    // Supervision ran only when the running report went through.
    EXPECT_EQ(launcher.attempts, c.reports == 2 ? 1 : 0);
  }
}

TEST(ServiceMain, AStopAfterAFailedStartFindsTheFlagStillThere) {
  // The handler stays registered when reporting "running" fails, and the service manager may still
  // send STOP. (With the flag on the ended service main's stack, AddressSanitizer reports this write as
  // a stack-use-after-return.)
  LogCapture log;
  Host host;
  host.report_failure_at_state = "4";
  FakeSessions sessions;
  FakeLauncher launcher;
  service::run_service(host, sessions, launcher);
  ASSERT_EQ(log.with_message("service stopped with an error").size(), 1u);
  ASSERT_NE(host.stop, nullptr);
  EXPECT_EQ(service::handle_control(service::kControlStop, 0, 0, *host.stop), 0u);
  EXPECT_TRUE(host.stop->load());

  // A service main that starts later begins with the flag clear: it supervises until its own stop.
  Host again;
  again.on_sleep = [&again] { again.stop->store(true); };
  FakeLauncher launcher_again;
  service::run_service(again, sessions, launcher_again);
  EXPECT_EQ(again.sleeps, 1);
  EXPECT_EQ(launcher_again.attempts, 1);
}

TEST(ControlHandler, AnswersAndEffects) {
  struct Case {
    uint32_t control, event;
    uint32_t answer;
    bool stops;
    const char* logged;
  } cases[] = {
      {1, 0, 0, true, nullptr},      // stop
      {5, 0, 0, true, nullptr},      // shutdown
      {4, 0, 0, false, nullptr},     // interrogate
      {14, 7, 0, false, "session locked"},
      {14, 8, 0, false, "session unlocked"},
      {14, 1, 0, false, nullptr},
      {14, 11, 0, false, nullptr},
      {14, 0, 120, false, nullptr},
      {14, 12, 120, false, nullptr},
      {2, 0, 120, false, nullptr},   // pause
      {3, 0, 120, false, nullptr},   // continue
      {6, 0, 120, false, nullptr},   // parameter change
      {15, 0, 120, false, nullptr},  // pre-shutdown
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::atomic<bool> stop{false};
    EXPECT_EQ(service::handle_control(c.control, c.event, 5, stop), c.answer) << c.control << "/" << c.event;
    EXPECT_EQ(stop.load(), c.stops) << c.control;
    auto events = log.events();
    if (c.logged) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.logged);
      EXPECT_EQ(events[0].field("session_id"), "5");
    } else {
      EXPECT_TRUE(events.empty()) << c.control << "/" << c.event;
    }
  }
}

TEST(DesktopName, DecodedUpToTheFirstNulWithUnpairedSurrogatesReplaced) {
  char16_t buffer[256] = {u'W', u'i', u'n', u'l', u'o', u'g', u'o', u'n', 0, u'x'};
  EXPECT_EQ(service::decode_desktop_name(buffer, 256), "Winlogon");
  char16_t odd[256] = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00, 0};
  EXPECT_EQ(service::decode_desktop_name(odd, 256), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80");
  char16_t full[256];
  std::fill(std::begin(full), std::end(full), u'z');
  EXPECT_EQ(service::decode_desktop_name(full, 256), std::string(256, 'z'));
}
