/*
 * Drives the remediation service with JSON messages and checks what it sends back, logs, shows at
 * the machine and writes to the audit file. The fixture opens the service over a send function
 * that records into a vector and a factory that returns scripted actions, so no repair touches the
 * system. A request becomes a proposal kept under its id; an approval runs it, or first asks for
 * confirmation at high risk, and a denial drops it. Each message is handled to its end before the
 * next step, so the tests can read the outcome directly.
 */
#include <gtest/gtest.h>

#include <memory>

#include "remediate/service.h"
#include "remediate_test_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"

using namespace remediate;
using namespace remediate_test;
using common::logging::Level;

namespace {

// The touches are services named svc0, svc1 and so on, which lets a test set their number without
// real targets.
ActionPlan plan_with(std::string title, RiskLevel risk, size_t touches) {
  ActionPlan plan;
  plan.title = std::move(title);
  plan.description = "d";
  plan.risk = risk;
  for (size_t i = 0; i < touches; ++i) plan.touches.push_back(ServiceTouch{"svc" + std::to_string(i)});
  return plan;
}

// The service over a recording channel, with actions chosen by kind: flush_dns plans Low with the
// number of touches `touches`, android_uninstall_app plans High, restart_service cannot be planned,
// end_process plans Medium and fails to apply.
struct ServiceTest : ::testing::Test {
  DataHome data;
  std::vector<std::string> sent;
  // While true, send returns an error and records nothing, as on a closed channel.
  bool send_fails = false;
  size_t touches = 1;
  std::pair<service::ChatNotices, common::Receiver<common::WindowLine>> notices =
      common::make_channel<common::WindowLine>();
  test_support::LogCapture logs;
  // Optional so that a test can open the service again with other settings, or reset it to stand
  // for the end of a session.
  std::optional<service::State> state;
  SendText send;
  service::ActionFactory factory;

  void SetUp() override {
    send = [this](std::string_view text) -> common::Status {
      if (send_fails) return common::Error("the channel is closed");
      sent.emplace_back(text);
      return common::ok();
    };
    factory = [this](const Kind& kind) -> std::unique_ptr<CatalogAction> {
      auto action = std::make_unique<ScriptedAction>();
      if (std::holds_alternative<FlushDns>(kind)) {
        // Reads touches at the time of the request, so a test can change the number between two
        // requests.
        action->plan = plan_with("Flush DNS", RiskLevel::Low, touches);
      } else if (std::holds_alternative<AndroidUninstallApp>(kind)) {
        action->plan = plan_with("Uninstall Game", RiskLevel::High, 1);
      } else if (std::holds_alternative<EndProcess>(kind)) {
        // Low risk and no touches: one approval is enough to run it, and apply then fails.
        action->plan = plan_with("End x", RiskLevel::Low, 0);
        action->on_apply = [] { return common::Status(common::Error("it would not stop")); };
      } else {
        // The outer context "looking up Spooler" is what the refusal and the log are expected to
        // show, not the inner "service not found".
        action->describe_error = common::Error("service not found").context("looking up Spooler");
      }
      return action;
    };
    state = service::open_service(send, notices.first, data.audit_file(), factory);
    ASSERT_TRUE(state);
  }

  // The service again, its pending repairs counted against `bound`.
  void count_against(std::shared_ptr<webrtc::ChannelBound> bound) {
    // Replaces the service opened by SetUp, so nothing pending carries over. The callback holds
    // its own shared_ptr to the bound and turns a number of bytes into a claim on it.
    state = service::open_service(send, notices.first, data.audit_file(), factory,
                                  [bound](std::uint64_t bytes) { return webrtc::HeldBytes(bound, bytes); });
    ASSERT_TRUE(state);
  }

  // State and text are taken by value, so the coroutine owns them while it is suspended. The bool
  // gives the awaiting helper a value to return.
  static boost::asio::awaitable<bool> handled(service::State state, std::string text) {
    co_await service::handle_message(std::move(state), std::move(text));
    co_return true;
  }
  // Blocks until the message is fully handled, including the repair an approval starts. Whatever
  // it sends is in sent afterwards.
  void deliver(const std::string& text) { test_support::await(handled(*state, text)); }
  // Empties the record as it returns it, so indexes in a test count from the previous call.
  std::vector<std::string> take_sent() { return std::exchange(sent, {}); }
  std::vector<std::string> take_notices() {
    std::vector<std::string> out;
    while (auto n = notices.second.try_receive()) out.push_back(n->text);
    return out;
  }
  static nlohmann::json json(const std::string& text) { return nlohmann::json::parse(text); }
};

const std::string kFlush = R"({"t":"request","id":"a","kind":"flush_dns"})";
const std::string kUninstall = R"({"t":"request","id":"h","kind":"android_uninstall_app","package":"com.x","app_label":"X"})";

TEST_F(ServiceTest, ProposesAtMostTwentyTouchesWhileTheExecutorGetsThemAll) {
  // Both rounds use the id "a"; the approval at the end of the first frees it for the second.
  for (size_t n : {20u, 21u}) {
    SCOPED_TRACE(n);
    touches = n;
    deliver(kFlush);
    auto proposed = json(take_sent().at(0));
    EXPECT_EQ(proposed["t"], "propose");
    EXPECT_EQ(proposed["id"], "a");
    // With 20 touches all are listed. With 21 the first 20 are listed and one more entry of kind
    // "file" says that 1 is left out, so the list again has 21 entries.
    ASSERT_EQ(proposed["plan"]["touches"].size(), n == 20 ? 20u : 21u);
    if (n == 21) {
      EXPECT_EQ(proposed["plan"]["touches"][20], json(R"j({"kind":"file","path":"(and 1 more — see the description)"})j"));
    } else {
      EXPECT_EQ(proposed["plan"]["touches"][19]["kind"], "service");
    }
    deliver(R"({"t":"approve","id":"a"})");
    auto result = json(take_sent().at(0));
    EXPECT_EQ(result["t"], "result");
    EXPECT_EQ(result["outcome"]["succeeded"], true);
    // The shortening is for the viewer alone: the audited plan keeps all n touches.
    EXPECT_EQ(data.audit_lines().back()["plan"]["touches"].size(), n);
  }
  EXPECT_EQ(data.audit_lines().size(), 2u);
}

// A viewer chooses how many proposals it asks for: each counts against the channel's bound from its
// proposal until it is approved, denied or the channel's handler goes.
TEST_F(ServiceTest, APendingRepairCountsAgainstTheBoundUntilItIsResolved) {
  auto bound = std::make_shared<webrtc::ChannelBound>();
  count_against(bound);
  deliver(kFlush);
  // Kept as the price of one pending flush request, to measure the later totals against.
  const std::uint64_t cost = bound->held();
  // The request and its proposal, and the repair's bookkeeping.
  EXPECT_GT(cost, webrtc::held_cost(kFlush.size() + take_sent().at(0).size()) + 512);
  deliver(R"({"t":"deny","id":"a"})");
  EXPECT_EQ(bound->held(), 0u);

  deliver(kFlush);
  deliver(R"({"t":"approve","id":"a"})");
  // Index 1, because the proposal for this round is still at index 0: the record was last emptied
  // before the denial, which sends nothing.
  EXPECT_EQ(json(take_sent().at(1))["t"], "result");
  EXPECT_EQ(bound->held(), 0u);

  deliver(kFlush);
  deliver(kUninstall);
  deliver(kFlush);  // the same id again: one proposal in place of the other
  // Index 1 is the uninstall proposal, between the two flush proposals. The total must cover one
  // flush and one uninstall but stay under three times the flush cost, which shows that the
  // repeated id replaced its earlier entry and gave back its bytes.
  EXPECT_GT(bound->held(), cost + webrtc::held_cost(kUninstall.size() + take_sent().at(1).size()));
  EXPECT_LT(bound->held(), 3 * cost);
  state.reset();  // the channel's handler goes with the session
  EXPECT_EQ(bound->held(), 0u);
}

TEST_F(ServiceTest, ARepairPastTheBoundIsNeitherKeptNorProposed) {
  // A bound of 100 bytes is less than the bookkeeping of a single repair, which the test above
  // puts above 512, so the first request already overruns it.
  auto bound = std::make_shared<webrtc::ChannelBound>(100);
  count_against(bound);
  deliver(kFlush);
  EXPECT_TRUE(bound->overrun());
  EXPECT_EQ(bound->held(), 0u);
  EXPECT_TRUE(take_sent().empty());
  // Nothing of the request is shown at the machine either.
  EXPECT_TRUE(take_notices().empty());
  // The request was not kept, so approving it is treated like approving an unknown id.
  deliver(R"({"t":"approve","id":"a"})");
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(logs.with_message("approval for an unknown or already-resolved request").size(), 1u);
  EXPECT_TRUE(data.audit_lines().empty());
}

TEST_F(ServiceTest, HighRiskNeedsASecondApprovalAndARequestAnewResetsIt) {
  deliver(kUninstall);
  take_sent();
  deliver(R"({"t":"approve","id":"h"})");
  EXPECT_EQ(take_sent(), std::vector<std::string>{
                             R"({"t":"confirm_again","id":"h","warning":"This is a higher-risk change. Approve once more to proceed."})"});
  // Asking again discards the first approval along with the old proposal. Otherwise the next
  // approval would count as the second one and run a plan the technician has confirmed just once.
  deliver(kUninstall);  // the same id again: a fresh proposal
  EXPECT_EQ(json(take_sent().at(0))["t"], "propose");
  deliver(R"({"t":"approve","id":"h"})");
  EXPECT_EQ(json(take_sent().at(0))["t"], "confirm_again");
  EXPECT_TRUE(data.audit_lines().empty());
  deliver(R"({"t":"approve","id":"h"})");
  EXPECT_EQ(json(take_sent().at(0))["t"], "result");
  // Cleared so that the count below covers just the approval that comes after the result.
  logs.clear();
  deliver(R"({"t":"approve","id":"h"})");
  EXPECT_TRUE(take_sent().empty());
  auto unknown = logs.with_message("approval for an unknown or already-resolved request");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, Level::Debug);
  EXPECT_EQ(unknown[0].field("id"), "h");
  EXPECT_EQ(data.audit_lines().size(), 1u);
}

TEST_F(ServiceTest, LogsAndNoticesFollowEachRepair) {
  deliver(kFlush);
  deliver(R"({"t":"approve","id":"a"})");
  // The pid is never used: the factory's scripted action stands in for the kill and reports an
  // error instead.
  deliver(R"({"t":"request","id":"e","kind":"end_process","pid":"5","name":"x"})");
  deliver(R"({"t":"approve","id":"e"})");
  // Two notices per repair, one at the proposal and one at the end, and the last differs between
  // success and failure.
  EXPECT_EQ(take_notices(), (std::vector<std::string>{"Support proposed a fix: Flush DNS", "Fix completed: Flush DNS",
                                                      "Support proposed a fix: End x", "Fix did not complete: End x"}));
  auto proposed = logs.with_message("repair proposed");
  ASSERT_EQ(proposed.size(), 2u);
  EXPECT_EQ(proposed[0].target, "velkarion_connect_agent::remediate::service");
  EXPECT_EQ(proposed[0].field("title"), "Flush DNS");
  EXPECT_EQ(proposed[0].field("risk"), "Low");
  EXPECT_EQ(proposed[0].field("caution"), "false");
  auto executing = logs.with_message("repair approved; executing");
  ASSERT_EQ(executing.size(), 2u);
  EXPECT_EQ(executing[1].field("title"), "End x");
  auto finished = logs.with_message("repair finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1].field("succeeded"), "false");
  EXPECT_EQ(finished[1].field("detail"), "the action failed: it would not stop");
  EXPECT_EQ(json(sent.back())["outcome"]["detail"], "the action failed: it would not stop");
}

TEST_F(ServiceTest, AnUnplannableRequestIsRefusedAndKeepsTheEarlierProposal) {
  deliver(kFlush);
  take_sent();
  // Same id as the pending flush, but planning fails. The old proposal may be replaced only once a
  // new plan exists.
  deliver(R"({"t":"request","id":"a","kind":"restart_service","name":"Spooler","display_name":"Print"})");
  EXPECT_EQ(take_sent(), std::vector<std::string>{R"({"t":"refused","id":"a","reason":"looking up Spooler"})"});
  auto warned = logs.with_message("a repair could not be planned");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, Level::Warn);
  EXPECT_EQ(warned[0].field("err"), "looking up Spooler");
  deliver(R"({"t":"approve","id":"a"})");
  // The approval ran the flush plan, which shows that the refused request left it in place.
  EXPECT_EQ(data.audit_lines().at(0)["plan"]["title"], "Flush DNS");
}

TEST_F(ServiceTest, DenialsSendNothingAndEndTheProposal) {
  // Denying an id that was never proposed is logged like any other denial, hence two log entries
  // below for one real proposal.
  deliver(R"({"t":"deny","id":"never"})");
  deliver(kFlush);
  take_sent();
  take_notices();
  deliver(R"({"t":"deny","id":"a"})");
  deliver(R"({"t":"approve","id":"a"})");
  deliver(R"({"t":"approve","id":"never"})");
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(take_notices().empty());
  EXPECT_TRUE(data.audit_lines().empty());
  auto denied = logs.with_message("repair denied; nothing was changed");
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].level, Level::Info);
  EXPECT_EQ(denied[0].field("id"), "never");
  EXPECT_EQ(logs.with_message("approval for an unknown or already-resolved request").size(), 2u);
}

TEST_F(ServiceTest, MessagesThatAreNotTextOrNotRequestsAreDropped) {
  // The byte 0xFF makes the text invalid UTF-8, so it is dropped before decoding and the denial
  // inside it has no effect.
  deliver("{\"t\":\"deny\",\"id\":\"\xff\"}");
  // Valid JSON, but an approval without an id does not decode as a request.
  deliver(R"({"t":"approve"})");
  EXPECT_TRUE(take_sent().empty());
  auto invalid = logs.with_message("remediate message was not valid UTF-8");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].level, Level::Warn);
  auto undecodable = logs.with_message("undecodable remediate message");
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0].level, Level::Debug);
  EXPECT_EQ(undecodable[0].field("text"), R"({"t":"approve"})");
  EXPECT_TRUE(logs.with_message("repair denied; nothing was changed").empty());

  // A long one is logged as its first 256 bytes, cut on a character boundary.
  const std::string note(65'000, 'x');
  deliver(R"({"t":"approve","note":")" + note + "\"}");
  // The opening {"t":" takes 6 bytes and the y's 249, so the two-byte character starts at byte 255
  // and crosses the limit of 256. The log must stop at 255 bytes rather than keep half of it.
  deliver("{\"t\":\"" + std::string(249, 'y') + "\xC3\xA9\"}");
  undecodable = logs.with_message("undecodable remediate message");
  ASSERT_EQ(undecodable.size(), 3u);
  EXPECT_EQ(undecodable[1].field("text"), (R"({"t":"approve","note":")" + note).substr(0, 256));
  EXPECT_EQ(undecodable[2].field("text"), "{\"t\":\"" + std::string(249, 'y'));
}

TEST_F(ServiceTest, AProposalWhoseSendFailedCanStillBeApproved) {
  auto bound = std::make_shared<webrtc::ChannelBound>();
  count_against(bound);
  send_fails = true;
  deliver(kFlush);
  EXPECT_EQ(logs.with_message("could not send a remediate message").size(), 1u);
  // Kept, and counted, as any pending repair.
  EXPECT_GT(bound->held(), 0u);
  send_fails = false;
  // The proposal was stored although its send failed, so the approval finds it, runs it and
  // releases its bytes.
  deliver(R"({"t":"approve","id":"a"})");
  EXPECT_EQ(json(take_sent().at(0))["t"], "result");
  EXPECT_EQ(bound->held(), 0u);
}

TEST(ServiceStart, AnUnopenableAuditLogLeavesTheChannelWithoutAHandler) {
  test_support::LogCapture logs;
  test_support::TempDir dir;
  // A plain file where the audit log's folder should be: creating that folder fails, and so does
  // opening the log.
  write_file(fs::path(dir.path()) / "plain");
  auto state = service::open_service([](std::string_view) { return common::ok(); }, {},
                                     fs::path(dir.path()) / "plain" / "audit.jsonl");
  EXPECT_FALSE(state);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].message, "could not open the remediation audit log");
  EXPECT_EQ(events[0].field("err"), "creating " + dir.path() + "/plain");

  logs.clear();
  // Without a data directory there is no path to open, and the outcome is the same: no handler and
  // one logged reason.
  EXPECT_FALSE(service::open_service([](std::string_view) { return common::ok(); }, {},
                                     audit::audit_log_path_in(std::nullopt)));
  EXPECT_EQ(logs.events().at(0).field("err"), "could not determine a data directory for this machine");
}

}  // namespace
