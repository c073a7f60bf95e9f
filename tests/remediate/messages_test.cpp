/*
 * Covers the messages of the remediate channel in both directions. read_request turns a text into
 * a repair request, an approval or a denial, or refuses it; reply_text builds the answers;
 * result_text and send_reply deal with answers that are too large or cannot be sent. Replies are
 * compared as complete strings, because the peer depends on their exact keys. The size tests show
 * two remedies: a result is shortened, while an oversized proposal is replaced by a refusal.
 */
#include <gtest/gtest.h>

#include "remediate/messages.h"
#include "support/log_capture.h"

using namespace remediate;

namespace {

TEST(RemediateRequest, ReadsOnlyWhatTheProtocolAllows) {
  struct Case {
    const char* text;
    const char* read;  // "request:<id>:<kind>", "approve:<id>", "deny:<id>", or "" for undecodable
  };
  // Unknown keys are ignored, but a repeated t, id or kind is refused, so a message cannot carry
  // two meanings. Exactly one JSON object is allowed: blanks and line breaks may surround it,
  // while a second object or a stray letter after it makes the whole text undecodable. The fields
  // of a repair stand beside t and id, not in an object of their own.
  const Case cases[] = {
      {R"({"id":"a","t":"deny"})", "deny:a"},
      {R"({"t":"approve","id":"a","extra":{"any":[1]}})", "approve:a"},
      {R"({"t":"approve","id":7})", ""},
      {R"({"t":"Approve","id":"a"})", ""},
      {R"({"t":"approve"})", ""},
      {R"({"t":"request","id":"r1","kind":"flush_dns"})", "request:r1:flush_dns"},
      {R"({"t":"request","kind":"flush_dns"})", ""},
      {R"({"t":"request","id":"","kind":"end_process","pid":"42","name":"x.exe","colour":"red"})",
       "request:pid 42 x.exe"},
      {R"({"t":"request","id":"r","kind":"no_such_repair"})", ""},
      {R"({"t":"request","id":"r","kind":"flush_dns","kind":"flush_dns"})", ""},
      {R"({"t":"approve","t":"approve","id":"a"})", ""},
      {R"({"t":"approve","id":"a","id":"b"})", ""},
      {R"({"t":"deny","id":"a"}{"t":"deny","id":"b"})", ""},
      {R"({"t":"deny","id":"a"} x)", ""},
      {"{\"t\":\"deny\",\"id\":\"a\"}\n", "deny:a"},
      {" \t\r\n{\"t\":\"deny\",\"id\":\"a\"}", "deny:a"},
      {R"(["t","deny"])", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto request = read_request(c.text);
    // Stays empty when the request is refused, which is what the table expects for undecodable
    // texts.
    std::string read;
    if (request) {
      if (auto* r = std::get_if<RepairRequest>(&*request)) {
        // For end_process the line shows the pid and name in place of the id, to prove that the
        // kind's own fields were read. The row that uses it has an empty id, which is accepted.
        if (auto* end = std::get_if<EndProcess>(&r->kind)) read = "request:pid " + std::to_string(end->pid) + " " + end->name;
        else read = "request:" + r->id + ":" + std::string(kind_name(r->kind));
      } else if (auto* a = std::get_if<Approve>(&*request)) {
        read = "approve:" + a->id;
      } else {
        read = "deny:" + std::get<Deny>(*request).id;
      }
    }
    EXPECT_EQ(read, c.read) << c.text;
  }
}

ActionPlan sample_plan(bool with_caution) {
  ActionPlan plan;
  plan.title = "Flush the DNS cache";
  plan.description = "Clears cached lookups.";
  plan.risk = RiskLevel::Low;
  plan.touches = {FileTouch{"C:\\T\\a"}};
  // The caution is set only on demand, so that one plan can show the key both present and left
  // out.
  if (with_caution) plan.caution = "careful";
  plan.rollback_available = true;
  return plan;
}

TEST(RemediateReply, GoldenTexts) {
  EXPECT_EQ(reply_text(Propose{"p1", sample_plan(true)}),
            R"({"t":"propose","id":"p1","plan":{"title":"Flush the DNS cache","description":"Clears cached lookups.",)"
            R"("risk":"low","touches":[{"kind":"file","path":"C:\\T\\a"}],"caution":"careful","reboot_required":false,)"
            R"("rollback_available":true}})");
  // An absent caution must leave no trace, not even a null value.
  EXPECT_EQ(reply_text(Propose{"p1", sample_plan(false)}).find("caution"), std::string::npos);
  // The message carries only the id; the warning is fixed text supplied by the writer.
  EXPECT_EQ(reply_text(ConfirmAgain{"h"}),
            R"({"t":"confirm_again","id":"h","warning":"This is a higher-risk change. Approve once more to proceed."})");
  EXPECT_EQ(reply_text(RepairResult{"r", Outcome{true, "done", {"/q/1_a"}, "System Restore point created: x"}}),
            R"({"t":"result","id":"r","outcome":{"succeeded":true,"detail":"done","backups":["/q/1_a"],)"
            R"("restore_point":"System Restore point created: x"}})");
  // With no backups and no restore point, only the two required outcome fields remain.
  EXPECT_EQ(reply_text(RepairResult{"r", Outcome{false, "no", {}, std::nullopt}}),
            R"({"t":"result","id":"r","outcome":{"succeeded":false,"detail":"no"}})");
  EXPECT_EQ(reply_text(Refused{"x", "adb was not found"}), R"({"t":"refused","id":"x","reason":"adb was not found"})");
}

TEST(RemediateReply, AResultTooBigForOneMessageIsShortened) {
  Outcome small{true, "fine", {"/q/1_a", "/q/2_b"}, std::nullopt};
  // A result that fits must come out exactly as reply_text writes it, so shortening cannot alter
  // ordinary answers.
  EXPECT_EQ(service::result_text("r", small), reply_text(RepairResult{"r", small}));

  Outcome many{true, "cleared", {}, std::nullopt};
  // Each path is about 50 bytes, so 1500 of them with quotes and commas come to roughly 81,000
  // bytes, more than one message may hold.
  for (int i = 0; i < 1500; ++i) many.backups.push_back("/home/u/.local/share/q/17000000000000000" + std::to_string(i) + "_tmpfile");
  std::string text = service::result_text("r", many);
  ASSERT_LE(text.size(), service::kMaxReplySize);
  auto parsed = nlohmann::json::parse(text)["outcome"];
  // The first 20 paths are kept and one closing note counts the rest: 1500 - 20 = 1480. The detail
  // is untouched, because cutting the list already makes the text fit.
  ASSERT_EQ(parsed["backups"].size(), 21u);
  EXPECT_EQ(parsed["backups"][19], many.backups[19]);
  EXPECT_EQ(parsed["backups"][20], "(and 1480 more — see the audit log)");
  EXPECT_EQ(parsed["detail"], "cleared");

  // A detail of multi-byte characters with quotes that escaping lengthens: cut on a character boundary.
  Outcome long_detail{true, "", {}, std::nullopt};
  // Even steps add a two-byte character and odd ones a quote that takes two bytes once escaped.
  // The 75,000 raw bytes therefore grow to 100,000 in JSON, so a limit applied to the raw length
  // would be wrong.
  for (int i = 0; i < 50'000; ++i) long_detail.detail += i % 2 ? "\"" : "é";
  text = service::result_text("r", long_detail);
  ASSERT_LE(text.size(), service::kMaxReplySize);
  const std::string detail = nlohmann::json::parse(text)["outcome"]["detail"];  // parses: valid UTF-8
  EXPECT_TRUE(detail.ends_with("… (see the audit log)"));
  // Guards against cutting far more than needed: a good part of the text has to survive, not just
  // the closing hint.
  EXPECT_GT(detail.size(), 30'000u);
  // Without the hint, what remains must be an unchanged beginning of the original; rfind with
  // position 0 tests for exactly that prefix.
  EXPECT_EQ(long_detail.detail.rfind(detail.substr(0, detail.size() - std::string("… (see the audit log)").size()), 0), 0u);
}

TEST(RemediateReply, AFailedSendIsLoggedAndSwallowed) {
  test_support::LogCapture logs;
  std::vector<std::string> sent;
  service::send_reply([&](std::string_view t) { sent.emplace_back(t); return common::ok(); }, Refused{"a", "b"});
  EXPECT_EQ(sent, std::vector<std::string>{R"({"t":"refused","id":"a","reason":"b"})"});
  // The sender reports an error, and send_reply must neither throw nor try again with another
  // message. The single event below comes from this call, as the successful one before it logs
  // nothing under that message.
  service::send_reply([](std::string_view) { return common::Status(common::Error("channel closed")); }, ConfirmAgain{"a"});
  auto events = logs.with_message("could not send a remediate message");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, common::logging::Level::Debug);
  EXPECT_EQ(events[0].target, "velkarion_connect_agent::remediate::service");
  EXPECT_EQ(events[0].field("err"), "channel closed");
}

// A proposal the channel cannot carry (a plan naming something very long) is refused in words, and a
// WARN names the channel and the size; an id too long to come back leaves the refusal without one.
TEST(RemediateReply, AReplyTooLargeForOneMessageIsAnsweredWithARefusal) {
  // The short id can be returned in the refusal. The one of 65,500 bytes would make the refusal
  // itself too large, so it has to be dropped.
  for (const std::string& id : {std::string("r"), std::string(65'500, 'i')}) {
    SCOPED_TRACE(id.size());
    test_support::LogCapture logs;
    ActionPlan plan;
    plan.title = "Restart the display driver";
    plan.description = std::string(70'000, 'd');
    // Measured on the original proposal, because both the refusal and the warning name that size
    // and not the size of the refusal.
    const std::size_t size = reply_text(Propose{id, plan}).size();
    std::vector<std::string> sent;
    service::send_reply([&](std::string_view t) { sent.emplace_back(t); return common::ok(); }, Propose{id, plan});
    const std::string answered_id = id.size() > 1 ? "" : id;
    // Exactly one text may be sent, so the oversized proposal itself must not reach the sender.
    // The opening bracket before the number belongs to the raw string's content, and its partner
    // comes from the ordinary string after the number.
    EXPECT_EQ(sent, std::vector<std::string>{R"({"t":"refused","id":")" + answered_id +
                                             R"(","reason":"the answer is too large to send ()" + std::to_string(size) +
                                             " bytes)\"}"});
    auto warned = logs.with_message("a reply is larger than the data channel carries");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, common::logging::Level::Warn);
    EXPECT_EQ(warned[0].field("label"), "remediate");
    EXPECT_EQ(warned[0].field("bytes"), std::to_string(size));
  }
}

}  // namespace
