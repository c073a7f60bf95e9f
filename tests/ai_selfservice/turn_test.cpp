// Self-service turns against a loopback HTTPS stub: the request, the failures, the strict answer, the
// repair guards, the history and the stop rules; and the fix keys and the reading as a repair.
#include <gtest/gtest.h>

#include "ai_selfservice/turn.h"
#include "support/https_stub.h"

namespace ai_selfservice {
namespace {

using test_support::HttpsStub;
using test_support::StubResponse;
using Json = common::json::Json;
using namespace std::chrono_literals;

StubResponse answer(const std::string& reply, const std::string& action) {
  return StubResponse{200, "OK", R"({"result":{"reply":")" + reply + R"(","action":)" + action + "}}"};
}

class Turn : public ::testing::Test {
 protected:
  void SetUp() override {
    TurnClient client;
    client.api.base_url = stub.origin();
    client.api.ca_pem = stub.ca_pem();
    auto made = make_session("T-1", client, [this] { return now; });
    ASSERT_TRUE(made);
    session = std::move(*made);
  }

  common::Result<TurnResult> turn(const StubResponse& response, std::string message = "help") {
    stub.respond_with(response);
    return take_turn(session, message);
  }

  HttpsStub stub;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  SelfServiceSession session;
};

TEST_F(Turn, NewSessionAndReset) {
  EXPECT_EQ(session.ticket_id, "T-1");
  EXPECT_TRUE(session.history.empty());
  EXPECT_FALSE(session.repair_started);
  EXPECT_FALSE(session.stopped);
  EXPECT_FALSE(session.stop_reason);
  session.history.push_back({"user", "x"});
  session.failed_fixes["flush_dns()"] = 1;
  session.turns = 3;
  session.fixes = 2;
  session.stopped = true;
  session.stop_reason = StopReason::AiDone;
  session.reset();
  EXPECT_TRUE(session.history.empty());
  EXPECT_TRUE(session.failed_fixes.empty());
  EXPECT_EQ(session.turns, 0u);
  EXPECT_EQ(session.fixes, 0u);
  EXPECT_EQ(session.repair_started, now);
  EXPECT_FALSE(session.stopped);
  EXPECT_FALSE(session.stop_reason);
  EXPECT_EQ(session.ticket_id, "T-1");
}

TEST_F(Turn, GoldenRequestAfterTwoTurns) {
  ASSERT_TRUE(turn(answer("Hallo, was ist los?", R"({"type":"ask_user"})"), "Mein Drucker ärgert mich"));
  ASSERT_TRUE(turn(answer("Try this", R"({"type":"flush_dns","zeta":1,"alpha":"a"})"), "Er druckt nicht"));
  stub.respond_with(answer("ok", R"({"type":"ask_user"})"));
  ASSERT_TRUE(take_turn(session, "Fertig — 👍"));
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].target, "/velkarionSelfServiceTurn");
  EXPECT_EQ(requests[2].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"data":{"history":[],"message":"Mein Drucker ärgert mich","ticketId":"T-1"}})");
  EXPECT_EQ(requests[2].body,
            R"({"data":{"history":[)"
            R"({"content":"Mein Drucker ärgert mich","role":"user"},)"
            R"({"content":"{\"reply\":\"Hallo, was ist los?\",\"action\":{\"type\":\"ask_user\"}}","role":"assistant"},)"
            R"({"content":"Er druckt nicht","role":"user"},)"
            R"({"content":"{\"reply\":\"Try this\",\"action\":{\"type\":\"flush_dns\",\"alpha\":\"a\",\"zeta\":1}}","role":"assistant"}],)"
            R"("message":"Fertig — 👍","ticketId":"T-1"}})");
  EXPECT_EQ(session.turns, 3u);
  EXPECT_EQ(session.fixes, 1u);
}

TEST_F(Turn, FailuresLeaveTheIssueAsItWas) {
  struct Case {
    StubResponse response;
    std::string message;  // the failure's own text
  };
  const std::vector<Case> cases = {
      {{500, "Internal Server Error", "oops", "text/plain"}, "AI request failed (500 Internal Server Error): oops"},
      {{599, "Odd", "why", "text/plain"}, "AI request failed (599 <unknown status code>): why"},
      {{503, "Service Unavailable", "caf\xe9", "text/plain; charset=ISO-8859-1"},
       "AI request failed (503 Service Unavailable): café"},
      {answer("r", "null"), "parsing velkarionSelfServiceTurn's response"},
      {answer("r", R"({"kind":"flush_dns"})"), "parsing velkarionSelfServiceTurn's response"},
      {answer("r", R"({"type":7})"), "parsing velkarionSelfServiceTurn's response"},
      {answer("r", R"({"type":"flush_dns","type":"none"})"), "parsing velkarionSelfServiceTurn's response"},
      {{200, "OK", "not json"}, "parsing velkarionSelfServiceTurn's response"},
      {{200, "OK", R"({"reply":"r","action":{"type":"none"}})"}, "parsing velkarionSelfServiceTurn's response"},
  };
  for (const auto& c : cases) {
    auto result = turn(c.response);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(session.turns, 0u);
    EXPECT_EQ(session.fixes, 0u);
    EXPECT_TRUE(session.history.empty());
    EXPECT_FALSE(session.stopped);
  }
}

TEST_F(Turn, UsageLimitStopsTheIssue) {
  auto result = turn({429, "Too Many Requests", "slow down"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "today's self-service AI usage limit has been reached for this ticket");
  EXPECT_TRUE(session.stopped);
  EXPECT_EQ(session.stop_reason, StopReason::UsageLimit);
  EXPECT_TRUE(session.history.empty());
}

TEST_F(Turn, SilentBackendIsACallingFailure) {
  session.client.answer_limit = 300ms;
  auto result = turn({.stall_before_head = true});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "calling velkarionSelfServiceTurn");
  EXPECT_EQ(result.error().chain().size(), 2u);
}

TEST_F(Turn, ExtraKeysIgnoredAndActionKeysKeptAsParameters) {
  auto result = turn({200, "OK",
                      R"({"meta":1,"result":{"note":"x","reply":"r","action":{"type":"restart_service","name":"Spooler","display_name":"Print Spooler"}}})"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->action.type, "restart_service");
  ASSERT_EQ(result->action.params.size(), 2u);
  EXPECT_EQ(result->action.params.at("name"), Json("Spooler"));
  EXPECT_EQ(session.history.at(1).content,
            R"({"reply":"r","action":{"type":"restart_service","display_name":"Print Spooler","name":"Spooler"}})");
}

TEST_F(Turn, WordsCompareExactly) {
  // "None" is not "none": a repair proposal that goes through the guards.
  auto result = turn(answer("r", R"({"type":"None"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->action.type, "None");
  EXPECT_EQ(session.fixes, 1u);
  EXPECT_FALSE(session.stopped);
}

TEST_F(Turn, RepeatOfAFailedFixIsRefused) {
  session.failed_fixes["flush_dns()"] = 1;
  auto result = turn(answer("Let me flush DNS.", R"({"type":"flush_dns"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply, "Let me flush DNS. " + std::string(kRepeatRefusal));
  EXPECT_EQ(result->action, (ActionProposal{"none", {}}));
  EXPECT_EQ(session.fixes, 0u);
  EXPECT_TRUE(session.stopped);
  EXPECT_EQ(session.stop_reason, StopReason::Refused);
  EXPECT_EQ(session.history.at(1).content,
            R"({"reply":"Let me flush DNS. )" + std::string(kRepeatRefusal) + R"(","action":{"type":"none"}})");
}

TEST_F(Turn, FifthProposalIsRefusedNamingFour) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(turn(answer("r", R"({"type":"flush_dns","n":)" + std::to_string(i) + "}")));
  EXPECT_EQ(session.fixes, 4u);
  auto result = turn(answer("again", R"({"type":"clear_temp_files"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply, "again This issue has already tried 4 automated fix(es) without being resolved — I'll stop "
                           "here rather than keep experimenting.");
  EXPECT_EQ(session.fixes, 4u);
  EXPECT_EQ(session.stop_reason, StopReason::Refused);
}

TEST_F(Turn, RepairTimeGuard) {
  // The first issue has no repair clock, however long it runs.
  now += 10h;
  ASSERT_TRUE(turn(answer("r", R"({"type":"flush_dns"})")));
  EXPECT_EQ(session.fixes, 1u);

  session.reset();
  now += 1199s;
  ASSERT_TRUE(turn(answer("r", R"({"type":"flush_dns"})")));
  EXPECT_EQ(session.fixes, 1u);
  EXPECT_FALSE(session.stopped);
  now += 1s;
  auto refused = turn(answer("r", R"({"type":"clear_temp_files"})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reply, "r " + std::string(kRepairTimeRefusal));
  EXPECT_EQ(session.stop_reason, StopReason::Refused);
}

TEST_F(Turn, TwelfthTurnStops) {
  struct Case {
    std::string action;
    StopReason reason;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ask_user"})", StopReason::TurnLimit},
      {R"({"type":"none"})", StopReason::AiDone},
      {R"({"type":"flush_dns"})", StopReason::Refused},
  };
  for (const auto& c : cases) {
    session.reset();
    session.turns = 11;
    session.failed_fixes["flush_dns()"] = 1;
    auto result = turn(answer("r", c.action));
    ASSERT_TRUE(result) << c.action;
    EXPECT_EQ(session.turns, 12u);
    EXPECT_TRUE(session.stopped) << c.action;
    EXPECT_EQ(session.stop_reason, c.reason) << c.action;
  }
  session.reset();
  session.turns = 10;
  ASSERT_TRUE(turn(answer("r", R"({"type":"ask_user"})")));
  EXPECT_FALSE(session.stopped);
}

ActionProposal proposal_from(const std::string& action) {
  auto parsed = parse_turn_response(R"({"result":{"reply":"","action":)" + action + "}}");
  EXPECT_TRUE(parsed) << action;
  return parsed ? parsed->action : ActionProposal{};
}

TEST(FixKey, Forms) {
  EXPECT_EQ(fix_key(proposal_from(R"({"type":"flush_dns"})")), "flush_dns()");
  EXPECT_EQ(fix_key(proposal_from(R"({"type":"android_toggle_airplane_mode","enable":true})")),
            "android_toggle_airplane_mode(enable=true)");
  EXPECT_EQ(fix_key(proposal_from(R"({"type":"x","b":{"z":1,"a":[1,"é"]},"a":"q\""})")),
            R"(x(a="q\""&b={"a":[1,"é"],"z":1}))");
  EXPECT_EQ(fix_key(proposal_from(R"({"name":"A","type":"restart_service","display_name":"B"})")),
            fix_key(proposal_from(R"({"type":"restart_service","display_name":"B","name":"A"})")));
  EXPECT_NE(fix_key(proposal_from(R"({"type":"end_process","pid":1})")),
            fix_key(proposal_from(R"({"type":"end_process","pid":"1"})")));
}

TEST(FixKey, FailuresCountPerKey) {
  SelfServiceSession session;
  auto p = proposal_from(R"({"type":"flush_dns"})");
  record_failed_fix(session, p, true);
  EXPECT_TRUE(session.failed_fixes.empty());
  record_failed_fix(session, p, false);
  record_failed_fix(session, p, false);
  EXPECT_EQ(session.failed_fixes.at("flush_dns()"), 2u);
}

TEST(ProposalKind, ReadsTheCatalogue) {
  auto kind = proposal_kind(proposal_from(R"({"type":"flush_dns","kind":"clear_temp_files"})"));
  ASSERT_TRUE(kind);
  EXPECT_EQ(remediate::kind_name(*kind), "clear_temp_files");
  auto service = proposal_kind(proposal_from(R"({"type":"restart_service","name":"Spooler","display_name":"P"})"));
  ASSERT_TRUE(service);
  EXPECT_EQ(remediate::kind_name(*service), "restart_service");

  auto unknown = proposal_kind(proposal_from(R"({"type":"reboot_everything"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("the AI's proposal did not match the catalog: unknown variant "
                                            "`reboot_everything`",
                                            0),
            0u)
      << unknown.error().message();
  auto missing = proposal_kind(proposal_from(R"({"type":"restart_service"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the AI's proposal did not match the catalog: missing field `name`");
}

}  // namespace
}  // namespace ai_selfservice
