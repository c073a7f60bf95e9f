// The "Ask AI" window over a fake host with the real turns against a loopback HTTPS stub; repairs
// through fake catalogue actions, a scripted confirmation and a recording executor.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "chat/self_service_window.h"
#include "common/json.h"
#include "fake_window_host.h"
#include "support/eventually.h"
#include "support/https_stub.h"
#include "support/log_capture.h"

namespace chat {
namespace {

using ai_selfservice::SharedSession;
using ai_selfservice::StopReason;
using test_support::eventually;
using test_support::HttpsStub;
using test_support::StubResponse;
using Json = common::json::Json;

const std::string kLimitLine = self_service_limit_line();

StubResponse answer(const std::string& reply, const std::string& action) {
  return StubResponse{200, "OK", R"({"result":{"reply":")" + reply + R"(","action":)" + action + "}}"};
}

std::string sent_message(const test_support::StubRequest& r) {
  return Json::parse(r.body)["data"]["message"].get<std::string>();
}

using test_host::FakeHost;

// Shown lines as "chat: …" / "sys: …".
std::string line_of(const PageMessage& m) {
  if (auto* c = std::get_if<ChatLine>(&m)) return "chat: " + c->text;
  if (auto* s = std::get_if<SystemLine>(&m)) return "sys: " + s->text;
  return "other";
}
std::string line_of(const Json& j) {
  if (j["t"] == "chat") return "chat: " + j["text"].get<std::string>();
  if (j["t"] == "sys") return "sys: " + j["text"].get<std::string>();
  return j["t"].get<std::string>();
}

class FakeAction final : public remediate::CatalogAction {
 public:
  FakeAction(std::string id, common::Result<remediate::ActionPlan> plan) : id_(std::move(id)), plan_(std::move(plan)) {}
  std::string_view id() const override { return id_; }
  common::Result<remediate::ActionPlan> describe() override { return plan_; }
  common::Result<void> apply() override { return common::ok(); }
  common::Result<std::string> verify() override { return std::string("ok"); }

 private:
  std::string id_;
  common::Result<remediate::ActionPlan> plan_;
};

remediate::ActionPlan plan_of(std::string title, remediate::RiskLevel risk, std::vector<remediate::Touch> touches = {}) {
  remediate::ActionPlan plan;
  plan.title = std::move(title);
  plan.description = "What it does.";
  plan.risk = risk;
  plan.touches = std::move(touches);
  return plan;
}

// The catalogue as the tests see it: each kind's action and plan, a scripted answer, a recording
// executor with a scripted outcome.
struct Repairs {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> questions;
  std::vector<bool> answers;  // Yes when they run out
  std::function<void()> during_dialog;
  std::function<void()> before_dialog;  // once the plan is complete, before it is asked
  std::function<void()> during_repair;
  std::thread::id dialog_thread, repair_thread;
  remediate::Outcome outcome{true, "DNS cache flushed.", {}, std::nullopt};
  std::vector<remediate::ActionPlan> executed;

  RepairTools tools() {
    RepairTools t;
    t.confirm = [this](const std::string& caption, const std::string& text) {
      std::function<void()> during;
      {
        std::lock_guard lock(mutex);
        questions.emplace_back(caption, text);
        dialog_thread = std::this_thread::get_id();
        during = during_dialog;
      }
      if (during) during();
      std::lock_guard lock(mutex);
      if (answers.empty()) return true;
      bool a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    t.build = [](const remediate::Kind& kind) -> std::unique_ptr<remediate::CatalogAction> {
      std::string name(remediate::kind_name(kind));
      if (name == "system_file_repair")
        return std::make_unique<FakeAction>("windows.system_file_repair",
                                            plan_of("Repair Windows system files", remediate::RiskLevel::Medium));
      if (name == "android_uninstall_app")
        return std::make_unique<FakeAction>("android.uninstall_app",
                                            plan_of("Uninstall Maps", remediate::RiskLevel::High,
                                                    {remediate::AndroidAppTouch{"com.maps"}}));
      if (name == "end_process")
        return std::make_unique<FakeAction>("windows.end_process",
                                            common::Error("csrss.exe is a protected system process"));
      return std::make_unique<FakeAction>("network.flush_dns", plan_of("Flush the DNS cache", remediate::RiskLevel::Low));
    };
    t.complete = [this](const remediate::CatalogAction& action, remediate::ActionPlan& plan) {
      remediate::complete_plan(action, plan, [] { return std::chrono::system_clock::time_point{}; });
      plan.caution = "Note: this machine produced a crash dump within the last 15 minutes. It may still be unstable.";
      if (before_dialog) before_dialog();
    };
    t.execute = [this](remediate::CatalogAction&, const remediate::ActionPlan& plan) {
      std::function<void()> during;
      {
        std::lock_guard lock(mutex);
        executed.push_back(plan);
        repair_thread = std::this_thread::get_id();
        during = during_repair;
      }
      if (during) during();
      std::lock_guard lock(mutex);
      return outcome;
    };
    return t;
  }
};

// A session against the stub, lines caught from a window queue nobody runs.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    ai_selfservice::TurnClient client;
    client.api.base_url = stub.origin();
    client.api.ca_pem = stub.ca_pem();
    auto made = ai_selfservice::make_session("T-1", client, [this] { return now; });
    ASSERT_TRUE(made);
    shared.session = std::move(*made);
    tools = repairs.tools();
  }

  void send(const std::string& text) { run_self_service_loop(text, shared, tools, page); }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto e = events->try_pop())
      if (auto* m = std::get_if<PageMessage>(&*e)) out.push_back(line_of(*m));
    return out;
  }

  HttpsStub stub;
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  SharedSession shared;
  Repairs repairs;
  RepairTools tools;
  std::shared_ptr<WindowEvents> events = std::make_shared<WindowEvents>();
  ChatWindowHandle page{events};
};

TEST_F(Loop, FirstMessageRunsWithoutReset) {
  stub.respond_with(answer("Hi", R"({"type":"ask_user"})"));
  send("my printer");
  EXPECT_EQ(lines(), std::vector<std::string>{"chat: Hi"});
  EXPECT_FALSE(shared.session.repair_started);
  EXPECT_EQ(shared.session.turns, 1u);
}

TEST_F(Loop, AfterNoneTheNextMessageOpensANewIssue) {
  stub.respond_with(answer("Glad it works", R"({"type":"none"})"));
  send("one");
  EXPECT_EQ(shared.session.stop_reason, StopReason::AiDone);
  shared.session.failed_fixes["flush_dns()"] = 1;
  stub.respond_with(answer("New issue", R"({"type":"ask_user"})"));
  send("two");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"data":{"history":[],"message":"two","ticketId":"T-1"}})");
  EXPECT_EQ(shared.session.repair_started, now);
  EXPECT_TRUE(shared.session.failed_fixes.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"chat: Glad it works", "chat: New issue"}));
}

TEST_F(Loop, ClosedConversationsGetTheLimitLineWithoutARequest) {
  stub.respond_with({429, "Too Many Requests", ""});
  send("one");
  send("two");
  shared.session.stop_reason = StopReason::ClosedByPerson;
  send("three");
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "chat: (AI unavailable: today's self-service AI usage limit has been reached for this ticket)",
                         "chat: " + kLimitLine, "chat: " + kLimitLine}));
}

TEST_F(Loop, TurnLimitGuardStopsWithoutARequest) {
  shared.session.turns = 12;
  send("more");
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_EQ(shared.session.stop_reason, StopReason::TurnLimit);
  EXPECT_EQ(lines(), std::vector<std::string>{"chat: (AI unavailable: reached the 12-turn limit for this issue)"});
}

TEST_F(Loop, TwelfthTurnProposalIsStillConfirmedThenTheLimitLine) {
  shared.session.turns = 11;
  stub.respond_with(answer("Flushing", R"({"type":"flush_dns"})"));
  send("dns broken");
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(repairs.questions.size(), 1u);
  EXPECT_EQ(repairs.executed.size(), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"chat: Flushing", "sys: Fix completed: DNS cache flushed.",
                                               "chat: " + kLimitLine}));
}

TEST_F(Loop, AFailedTurnIsResentByteIdentical) {
  stub.respond_with(answer("Hi", R"({"type":"ask_user"})"));
  send("first");
  stub.respond_with({500, "Internal Server Error", "oops", "text/plain"});
  send("second");
  stub.respond_with(answer("Ok", R"({"type":"ask_user"})"));
  send("second");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, requests[2].body);
  EXPECT_EQ(lines(), (std::vector<std::string>{"chat: Hi", "chat: (AI unavailable: AI request failed (500 Internal "
                                                           "Server Error): oops)",
                                               "chat: Ok"}));
}

TEST_F(Loop, RepairOutcomesBecomeTheNextMessage) {
  struct Case {
    std::string action;
    std::optional<bool> answer;  // nothing: no dialog expected
    remediate::Outcome outcome;
    std::string system_line;
    std::string next_message;
    bool counted_as_failure;
  };
  const std::vector<Case> cases = {
      {R"({"type":"flush_dns"})", true, {true, "DNS cache flushed.", {}, std::nullopt}, "Fix completed: DNS cache flushed.",
       "The fix completed: DNS cache flushed.", false},
      {R"({"type":"flush_dns"})", true, {false, "verification failed", {}, std::nullopt}, "Fix did not complete: verification failed",
       "The fix did not complete: verification failed", true},
      {R"({"type":"flush_dns"})", false, {}, "Declined at this machine: Flush the DNS cache",
       "The fix was declined by the person at this computer.", true},
      {R"({"type":"reboot_everything"})", std::nullopt, {},
       "The AI proposed something that couldn't be planned: the AI's proposal did not match the catalog: unknown "
       "variant `reboot_everything`",
       "The fix could not be planned: the AI's proposal did not match the catalog: unknown variant "
       "`reboot_everything`",
       true},
      {R"({"type":"end_process","pid":"4","name":"csrss.exe"})", std::nullopt, {},
       "The AI proposed something that couldn't be planned: csrss.exe is a protected system process",
       "The fix could not be planned: csrss.exe is a protected system process", true},
  };
  for (const auto& c : cases) {
    SetUp();
    lines();
    repairs.questions.clear();
    repairs.executed.clear();
    repairs.answers.clear();
    if (c.answer) repairs.answers.push_back(*c.answer);
    repairs.outcome = c.outcome;
    stub.queue_responses({answer("Proposal", c.action), answer("Noted", R"({"type":"ask_user"})")});
    size_t before = stub.requests().size();
    send("help");
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), before + 2) << c.action;
    // The unknown variant's list of accepted names follows; only the start is fixed here.
    EXPECT_EQ(sent_message(requests.back()).rfind(c.next_message, 0), 0u) << sent_message(requests.back());
    auto shown = lines();
    ASSERT_EQ(shown.size(), 3u) << c.action;
    EXPECT_EQ(shown[1].rfind("sys: " + c.system_line, 0), 0u) << shown[1];
    EXPECT_EQ(repairs.questions.size(), c.answer ? 1u : 0u);
    EXPECT_EQ(repairs.executed.size(), c.answer && *c.answer ? 1u : 0u);
    EXPECT_EQ(shared.session.failed_fixes.size(), c.counted_as_failure ? 1u : 0u) << c.action;
  }
}

TEST_F(Loop, DialogTexts) {
  struct Case {
    std::string action;
    std::string risk_sentence;
    bool reboot;
    bool rollback;
  };
  const std::vector<Case> cases = {
      {R"({"type":"system_file_repair"})", "Medium risk. May require a restart.", true, true},
      {R"({"type":"android_uninstall_app","package":"com.maps","app_label":"Maps"})", "High risk.", false, false},
      {R"({"type":"flush_dns"})", "Low risk.", false, true},
  };
  for (const auto& c : cases) {
    repairs.questions.clear();
    repairs.executed.clear();
    stub.queue_responses({answer("P", c.action), answer("Noted", R"({"type":"ask_user"})")});
    send("help");
    ASSERT_EQ(repairs.questions.size(), 1u) << c.action;
    ASSERT_EQ(repairs.executed.size(), 1u);
    const auto& plan = repairs.executed[0];
    EXPECT_EQ(repairs.questions[0].first, "Velkarion AI Dunmarle — Apply this fix?");
    EXPECT_EQ(repairs.questions[0].second, "Velkarion AI Dunmarle wants to do this on your computer:\n\n    " +
                                               plan.title + "\n\nWhat it does.\n\n" + c.risk_sentence +
                                               "\n\nAllow this?");
    EXPECT_EQ(plan.reboot_required, c.reboot);
    EXPECT_EQ(plan.rollback_available, c.rollback);
    // The crash note goes with the plan to the executor (and so its audit line), never into the dialog.
    ASSERT_TRUE(plan.caution);
    EXPECT_EQ(repairs.questions[0].second.find("crash dump"), std::string::npos);
  }
}

TEST_F(Loop, ARefusedProposalShowsTheRefusalAndClosesTheConversation) {
  shared.session.failed_fixes["flush_dns()"] = 1;
  stub.respond_with(answer("Flush again", R"({"type":"flush_dns"})"));
  send("still broken");
  send("please");
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_TRUE(repairs.questions.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"chat: Flush again " + std::string(ai_selfservice::kRepeatRefusal),
                                               "chat: " + kLimitLine}));
}

// The lines the window was given to show, in order.
std::vector<std::string> shown(FakeHost& host) {
  std::vector<std::string> out;
  for (auto& j : host.deliveries()) out.push_back(line_of(j));
  return out;
}

// The window over a fake host, on a thread of its own as in the agent.

class Window : public ::testing::Test {
 public:
  SelfServiceParts parts() {
    SelfServiceParts p;
    auto tools = std::make_shared<RepairTools>(repairs.tools());
    p.open_repairs = [this, tools]() -> common::Result<RepairExecutor> {
      if (audit_error) return common::Error(*audit_error);
      return tools->execute;
    };
    p.make_session = [this](const std::string& ticket) -> common::Result<ai_selfservice::SelfServiceSession> {
      if (no_client)
        return common::Error("libcurl could not create a request handle")
            .context("building the self-service AI HTTP client");
      ai_selfservice::TurnClient client;
      client.api.base_url = backend->origin();
      client.api.ca_pem = backend->ca_pem();
      return ai_selfservice::make_session(ticket, client);
    };
    p.confirm = tools->confirm;
    p.open_url = [this](const std::string& url) {
      std::lock_guard lock(urls_mutex);
      urls.push_back(url);
    };
    p.build = tools->build;
    p.complete = tools->complete;
    return p;
  }

  // Starts the window as the ticket link does; true once it reported success.
  void open() {
    open_self_service_window_with("T-1", [this](SelfServiceStart start) {
      window_thread = std::this_thread::get_id();
      run_self_service_window_over(host, std::move(start), parts());
      finished = true;
    });
  }

  void TearDown() override {
    if (!finished && host.guard_installs > 0) host.close();
    eventually([this] { return finished.load(); });
  }

  std::vector<std::string> opened_urls() {
    std::lock_guard lock(urls_mutex);
    return urls;
  }

  test_support::LogCapture log;
  HttpsStub stub;
  HttpsStub* backend = &stub;  // where the window's turns go
  FakeHost host;
  Repairs repairs;
  std::optional<std::string> audit_error;
  bool no_client = false;
  std::mutex urls_mutex;
  std::vector<std::string> urls;
  std::atomic<std::thread::id> window_thread;
  std::atomic<bool> finished{false};
};

TEST_F(Window, StartsWithTitleNameAndWelcomeAndEndsTheProcessOnClose) {
  open();
  EXPECT_TRUE(log.with_message("could not open the self-service AI chat window").empty());
  EXPECT_EQ(host.attributes.title, "Velkarion AI Dunmarle — Ask AI");
  EXPECT_EQ(host.attributes.width, 460);
  EXPECT_TRUE(guarded_windows().contains(host.id));
  EXPECT_EQ(shown(host),
            (std::vector<std::string>{"set_agent_name", "sys: " + self_service_welcome_text()}));
  host.close();
  ASSERT_TRUE(eventually([this] { return finished.load(); }));
  EXPECT_EQ(host.exit_code, 0);
  EXPECT_FALSE(guarded_windows().contains(host.id));
  EXPECT_EQ(host.guard_removals, 1);
}

TEST_F(Window, StartFailuresAreWarnedWithTheGuardUndone) {
  struct Case {
    std::function<void(Window&)> arrange;
    std::string err;
    bool guarded;
  };
  const std::vector<Case> cases = {
      {[](Window& w) { w.host.window_error = "no display"; }, "creating the self-service window: no display", false},
      {[](Window& w) { w.audit_error = "creating /ro/remediation-audit.jsonl: Read-only file system"; },
       "opening the audit log: creating /ro/remediation-audit.jsonl: Read-only file system", true},
      {[](Window& w) { w.host.webview_error = "no runtime"; }, "creating the self-service webview: no runtime", true},
      {[](Window& w) { w.no_client = true; },
       "building the self-service AI HTTP client: libcurl could not create a request handle", true},
  };
  for (const auto& c : cases) {
    host.window_error.reset();
    host.webview_error.reset();
    audit_error.reset();
    no_client = false;
    host.guard_installs = 0;
    host.guard_removals = 0;
    log.clear();
    finished = false;
    c.arrange(*this);
    open();
    ASSERT_TRUE(eventually([this] { return finished.load(); })) << c.err;
    auto warns = log.with_message("could not open the self-service AI chat window");
    ASSERT_EQ(warns.size(), 1u) << c.err;
    EXPECT_EQ(warns[0].field("err"), c.err);
    EXPECT_EQ(warns[0].target, "velkarion_connect_agent::chat");
    EXPECT_EQ(host.guard_installs, c.guarded ? 1 : 0) << c.err;
    EXPECT_EQ(host.guard_removals, host.guard_installs.load()) << c.err;
    EXPECT_FALSE(guarded_windows().contains(host.id));
    EXPECT_TRUE(stub.requests().empty());
  }
}

TEST_F(Window, PageRequests) {
  open();
  host.post(R"({"type":"run_command","command":"touch /tmp/never"})");
  host.post(R"({"type":"send","text":"  \n "})");
  host.post(R"({"type":"open_url","url":"https://example.com/help"})");
  stub.respond_with(answer("Hello", R"({"type":"ask_user"})"));
  host.post(R"({"type":"send","text":"  my mouse  "})");
  ASSERT_TRUE(eventually([this] { return shown(host).size() == 3; }));
  EXPECT_EQ(shown(host).back(), "chat: Hello");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(sent_message(requests[0]), "my mouse");
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://example.com/help"});
  auto undecodable = log.with_message("undecodable self-service IPC message");
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0].field("raw"), R"({"type":"run_command","command":"touch /tmp/never"})");

  host.post(R"({"type":"end_session"})");
  host.post(R"({"type":"send","text":"again"})");
  ASSERT_TRUE(eventually([this] { return shown(host).size() == 4; }));
  EXPECT_EQ(shown(host).back(), "chat: " + kLimitLine);
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(log.with_message("self-service window: closed by the person at this machine").size(), 1u);
}

TEST_F(Window, ASendDuringADialogWaitsWhileLinesAreShown) {
  open();
  std::atomic<bool> reply_seen_during_dialog{false};
  repairs.answers = {false};
  repairs.during_dialog = [this, &reply_seen_during_dialog] {
    // The reply, posted before the dialog, is shown while the dialog is up.
    reply_seen_during_dialog =
        eventually([this] { return shown(host).size() == 3 && shown(host).back() == "chat: Flush it?"; });
    host.post(R"({"type":"send","text":"second"})");
    // The second send stays queued while the dialog is up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stub.requests().size(), 1u);
  };
  stub.queue_responses({answer("Flush it?", R"({"type":"flush_dns"})"), answer("Understood", R"({"type":"ask_user"})"),
                        answer("About second", R"({"type":"ask_user"})")});
  host.post(R"({"type":"send","text":"first"})");
  ASSERT_TRUE(eventually([this] { return shown(host).size() == 6; }));
  EXPECT_TRUE(reply_seen_during_dialog);
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(sent_message(requests[0]), "first");
  EXPECT_EQ(sent_message(requests[1]), "The fix was declined by the person at this computer.");
  EXPECT_EQ(sent_message(requests[2]), "second");
  auto lines = shown(host);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{"chat: Flush it?", "sys: Declined at this machine: Flush the DNS cache",
                                      "chat: Understood", "chat: About second"}));
}

// The window's thread only pumps its events: a backend turn and an approved repair run elsewhere, so
// the window (and the guard's hooks its loop serves) never waits for them.
TEST_F(Window, TheWindowGoesOnWhileATurnWaitsForTheBackend) {
  std::optional<HttpsStub> stalled(std::in_place);
  StubResponse never;
  never.stall_before_head = true;
  stalled->respond_with(never);
  backend = &*stalled;
  open();
  host.post(R"({"type":"send","text":"slow"})");
  ASSERT_TRUE(eventually([&] { return stalled->requests().size() == 1; }));
  host.post(R"({"type":"open_url","url":"https://example.com/while-waiting"})");
  ASSERT_TRUE(eventually([this] { return opened_urls().size() == 1; })) << "the window's thread is held by the turn";
  EXPECT_EQ(shown(host).size(), 2u) << "the turn is still under way";

  stalled.reset();  // the backend goes away: the turn fails and says so
  backend = &stub;
  ASSERT_TRUE(eventually([this] { return shown(host).size() == 3; }));
  EXPECT_EQ(shown(host).back().rfind("chat: (AI unavailable: ", 0), 0u) << shown(host).back();
}

TEST_F(Window, TheDialogIsAskedOnTheWindowsThreadAndTheRepairRunsOffIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> repairing{false};
  repairs.during_repair = [&repairing, released] {
    repairing = true;
    released.wait_for(std::chrono::seconds(60));
  };
  stub.queue_responses({answer("Flush it?", R"({"type":"flush_dns"})"), answer("Done", R"({"type":"ask_user"})")});
  open();
  host.post(R"({"type":"send","text":"dns"})");
  ASSERT_TRUE(eventually([&] { return repairing.load(); }));
  host.post(R"({"type":"open_url","url":"https://example.com/during-repair"})");
  EXPECT_TRUE(eventually([this] { return opened_urls().size() == 1; })) << "the window's thread is held by the repair";
  release.set_value();

  ASSERT_TRUE(eventually([this] { return shown(host).size() == 5; }));
  auto lines = shown(host);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{"chat: Flush it?", "sys: Fix completed: DNS cache flushed.", "chat: Done"}));
  std::lock_guard lock(repairs.mutex);
  EXPECT_EQ(repairs.dialog_thread, window_thread.load()) << "the dialog is modal on the window's thread";
  EXPECT_NE(repairs.repair_thread, window_thread.load());
  EXPECT_NE(repairs.repair_thread, std::thread::id());
}

TEST_F(Window, AWindowClosedBeforeTheDialogCouldBeAskedRunsNothing) {
  stub.queue_responses({answer("Flush it?", R"({"type":"flush_dns"})"), answer("Understood", R"({"type":"ask_user"})")});
  repairs.before_dialog = [this] {
    host.close();
    eventually([this] { return host.exit_code.load() == 0; });
  };
  open();
  host.post(R"({"type":"send","text":"dns"})");
  ASSERT_TRUE(eventually([this] { return finished.load(); }));
  std::lock_guard lock(repairs.mutex);
  EXPECT_TRUE(repairs.questions.empty());
  EXPECT_TRUE(repairs.executed.empty()) << "no answer is no approval";
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(sent_message(requests[1]), "The fix was declined by the person at this computer.");
}

}  // namespace
}  // namespace chat
