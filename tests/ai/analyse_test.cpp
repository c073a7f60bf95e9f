#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/analyse/analyse.h"
#include "support/await.h"
#include "support/https_stub.h"
#include "support/log_capture.h"

namespace {

using ai::analyse::Confidence;
using ai::analyse::Diagnosis;
using ai::analyse::StepRisk;
using nlohmann::json;
using test_support::HttpsStub;
using test_support::StubResponse;

// ---- the key from the environment

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AnalysisApiKey, FirstVariableThatCountsWinsTrimmed) {
  struct Case {
    const char* first;
    const char* second;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"  \t", "sk-second", "sk-second"},
      {nullptr, nullptr, std::nullopt},
      {" ", "\u00a0\n", std::nullopt},
      {"  sk-first \n", "sk-second", "sk-first"},
      {"sk-\xff", "sk-second", "sk-second"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv first("ZORV_ANTHROPIC_API_KEY", c.first);
    ScopedEnv second("ANTHROPIC_API_KEY", c.second);
    EXPECT_EQ(ai::analyse::api_key(), c.key) << (c.first ? c.first : "<unset>");
  }
}

TEST(Truncate, CountsScalarValues) {
  EXPECT_EQ(ai::analyse::truncate("abc", 3), "abc");
  EXPECT_EQ(ai::analyse::truncate("abc", 2), "ab…");
  EXPECT_EQ(ai::analyse::truncate("äöü€", 3), "äöü…");
  EXPECT_EQ(ai::analyse::truncate("äöü€", 4), "äöü€");
  EXPECT_EQ(ai::analyse::truncate("", 0), "");
}

// ---- the request and its answers against a loopback stub

const std::string kKey = "sk-ant-test-KEY-5f3a9c";

const std::string kSchema =
    R"({"additionalProperties":false,"properties":{"confidence":{"enum":["high","medium","low"],"type":"string"},)"
    R"("root_cause":{"description":"The single most likely underlying cause.","type":"string"},)"
    R"("steps":{"items":{"additionalProperties":false,"properties":{"action":{"type":"string"},)"
    R"("risk":{"enum":["safe","caution","destructive"],"type":"string"},"why":{"type":"string"}},)"
    R"("required":["action","why","risk"],"type":"object"},"type":"array"},)"
    R"("summary":{"description":"One or two sentences a non-technical person can act on.","type":"string"},)"
    R"("unknowns":{"description":"What could not be determined from the evidence supplied.","items":{"type":"string"},"type":"array"}},)"
    R"("required":["summary","root_cause","confidence","steps","unknowns"],"type":"object"})";

const std::string kRulesJson =
    R"("You are diagnosing a physical device from evidence collected over USB or from the operating system. The person reading your answer may not be technical.\n\nRules:\n- Name one root cause, not a list of possibilities. If the evidence genuinely does not support one, set confidence to low and say what is missing.\n- Order steps cheapest and safest first. A cable is checked before a driver is reinstalled, and a driver before anything is erased.\n- Classify each step's risk honestly. 'destructive' means it can lose data or render hardware unusable; never soften that.\n- Do not suggest a factory reset, a reflash, or a wipe unless the evidence shows nothing else can work, and say what will be lost when you do.\n- Say what you cannot tell from the evidence. Omissions stated plainly are more useful than confident guesses.")";

const std::string kGood =
    R"({"summary":"S","root_cause":"R","confidence":"medium","steps":[{"action":"A","why":"W","risk":"caution"}],"unknowns":["U"]})";

// A 200 answer whose content is the given blocks.
StubResponse answer(json content, json extra = json::object()) {
  json body = {{"id", "msg_1"}, {"type", "message"}, {"content", std::move(content)}, {"stop_reason", "end_turn"}};
  body.update(extra);
  return StubResponse{.status = 200, .reason = "OK", .body = body.dump()};
}
StubResponse text_answer(const std::string& text) { return answer(json::array({{{"type", "text"}, {"text", text}}})); }

struct Exchange {
  common::Result<Diagnosis> result = common::Error("not run");
  std::string log;
};

Exchange run_exchange(const HttpsStub& stub, const std::string& key, std::string prompt = "the prompt",
                  std::chrono::milliseconds deadline = ai::analyse::kRequestDeadline,
                  std::optional<std::string> ca = std::nullopt) {
  test_support::LogCapture capture;
  ai::analyse::Endpoint endpoint{stub.origin(), ca ? ca : std::optional<std::string>(stub.ca_pem()), deadline};
  std::string k = key;
  Exchange out;
  out.result = test_support::await(ai::analyse::diagnose(k, prompt, endpoint));
  out.log = capture.text();
  return out;
}

TEST(DiagnoseRequest, SendsOnePostWithTheThreeHeadersAndTheSortedCompactBody) {
  HttpsStub stub;
  stub.respond_with(text_answer(kGood));
  auto out = run_exchange(stub, kKey, "line \"one\"\nnäh");
  ASSERT_TRUE(out.result) << out.result.error().to_string();
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("x-api-key"), kKey);
  EXPECT_EQ(r.headers.at("anthropic-version"), "2023-06-01");
  // Besides the client's own transport headers, nothing: no user agent, no expectation.
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"accept", "anthropic-version", "content-length", "content-type", "host",
                                          "x-api-key"}));
  EXPECT_EQ(r.body, R"({"max_tokens":16000,"messages":[{"content":"line \"one\"\nnäh","role":"user"}],)"
                    R"("model":"claude-opus-5","output_config":{"effort":"high","format":{"schema":)" +
                        kSchema + R"(,"type":"json_schema"}},"system":)" + kRulesJson + "}");
  EXPECT_EQ(ai::analyse::rules_text().size(), 816u);
}

TEST(DiagnoseRequest, ReadsTheFirstTextBlockAsTheDiagnosis) {
  HttpsStub stub;
  const std::string text =
      R"( {"unknowns":[],"steps":[{"risk":"destructive","why":"W2","action":"A2","note":1}],"confidence":"high",)"
      R"("root_cause":"R","summary":"S","extra":{"x":1}} )";
  stub.respond_with(answer(json::array({{{"type", "thinking"}, {"thinking", "..."}},
                                        "not a block",
                                        {{"type", "text"}, {"text", text}},
                                        {{"type", "text"}, {"text", "later"}}})));
  auto out = run_exchange(stub, kKey);
  ASSERT_TRUE(out.result) << out.result.error().to_string();
  EXPECT_EQ(*out.result, (Diagnosis{"S", "R", Confidence::High, {{"A2", "W2", StepRisk::Destructive}}, {}}));
}

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DiagnoseRequest, EveryFailureHasItsOutermostTextAndKeepsOrDropsItsCause) {
  const std::string long_shape = R"({"summary":")" + repeat("x", 400) + R"("})";
  struct Case {
    const char* what;
    StubResponse response;
    std::string message;
    bool has_cause;
  };
  const Case cases[] = {
      {"401, 800 characters", {.status = 401, .reason = "Unauthorized", .body = repeat("é", 800)},
       "the Claude API returned 401 Unauthorized: " + repeat("é", 500) + "…", false},
      {"401, 500 characters", {.status = 401, .reason = "Unauthorized", .body = repeat("é", 500)},
       "the Claude API returned 401 Unauthorized: " + repeat("é", 500), false},
      {"unknown status", {.status = 599, .reason = "Odd", .body = "busy"},
       "the Claude API returned 599 <unknown status code>: busy", false},
      {"not JSON", {.status = 200, .reason = "OK", .body = "<html>hi</html>"}, "the API response was not valid JSON",
       true},
      {"refusal with details", answer(json::array(), {{"stop_reason", "refusal"}, {"stop_details", {{"explanation", "no."}}}}),
       "the model declined to answer: no.", false},
      {"refusal without details", answer(json::array({{{"type", "text"}, {"text", kGood}}}), {{"stop_reason", "refusal"}}),
       "the model declined to answer: no explanation given", false},
      {"text block without text",
       answer(json::array({{{"type", "text"}, {"value", kGood}}, {{"type", "text"}, {"text", kGood}}})),
       "the API response contained no text block", false},
      {"empty content", answer(json::array()), "the API response contained no text block", false},
      {"not an object", {.status = 200, .reason = "OK", .body = "[1]"}, "the API response contained no text block",
       false},
      {"High", text_answer(R"({"summary":"S","root_cause":"R","confidence":"High","steps":[],"unknowns":[]})"),
       R"(the diagnosis was not in the expected shape: {"summary":"S","root_cause":"R","confidence":"High","steps":[],"unknowns":[]})",
       true},
      {"step risk low",
       text_answer(R"({"summary":"S","root_cause":"R","confidence":"low","steps":[{"action":"a","why":"w","risk":"low"}],"unknowns":[]})"),
       R"(the diagnosis was not in the expected shape: {"summary":"S","root_cause":"R","confidence":"low","steps":[{"action":"a","why":"w","risk":"low"}],"unknowns":[]})",
       true},
      {"wrapped", text_answer("Here it is: " + kGood), "the diagnosis was not in the expected shape: Here it is: " + kGood,
       true},
      {"duplicate key",
       text_answer(R"({"summary":"S","root_cause":"R","confidence":"low","steps":[{"action":"a","why":"w","why":"v","risk":"safe"}],"unknowns":[]})"),
       R"(the diagnosis was not in the expected shape: {"summary":"S","root_cause":"R","confidence":"low","steps":[{"action":"a","why":"w","why":"v","risk":"safe"}],"unknowns":[]})",
       true},
      {"text after the value", text_answer(kGood + " {}"), "the diagnosis was not in the expected shape: " + kGood + " {}",
       true},
      {"missing key, long text", text_answer(long_shape),
       "the diagnosis was not in the expected shape: " + long_shape.substr(0, 300) + "…", true},
      {"body broken off", {.status = 200, .reason = "OK", .body = kGood, .break_off_body = true},
       "reading the API response", true},
  };
  HttpsStub stub;
  for (const auto& c : cases) {
    stub.respond_with(c.response);
    auto out = run_exchange(stub, kKey);
    ASSERT_FALSE(out.result) << c.what;
    const auto& chain = out.result.error().chain();
    EXPECT_EQ(chain.front(), c.message) << c.what;
    EXPECT_EQ(chain.size() > 1, c.has_cause) << c.what << ": " << out.result.error().to_string();
    EXPECT_EQ(out.result.error().to_string().find(kKey), std::string::npos) << c.what;
    EXPECT_EQ(out.log.find(kKey), std::string::npos) << c.what;
  }
  EXPECT_EQ(stub.requests().size(), std::size(cases));
  // The repeated key is named by the parser's cause.
  stub.respond_with(cases[12].response);
  EXPECT_EQ(run_exchange(stub, kKey).result.error().root(), "duplicate field `why`");
}

TEST(DiagnoseRequest, DeadlineBeforeTheHeadIsTheCallAndAfterItTheRead) {
  HttpsStub stub;
  stub.respond_with({.status = 200, .reason = "OK", .body = kGood, .stall_before_head = true});
  auto before = run_exchange(stub, kKey, "p", std::chrono::milliseconds(800));
  ASSERT_FALSE(before.result);
  EXPECT_EQ(before.result.error().chain().size(), 2u);
  EXPECT_EQ(before.result.error().message(), "calling the Claude API");

  stub.respond_with({.status = 200, .reason = "OK", .body = kGood, .stall_mid_body = true});
  auto during = run_exchange(stub, kKey, "p", std::chrono::milliseconds(800));
  ASSERT_FALSE(during.result);
  EXPECT_EQ(during.result.error().chain().size(), 2u);
  EXPECT_EQ(during.result.error().message(), "reading the API response");
}

TEST(DiagnoseRequest, UnreachableOrUntrustedServerFailsTheCall) {
  uint16_t closed_port;
  std::string origin;
  {
    HttpsStub gone;
    closed_port = gone.port();
  }
  HttpsStub stub;
  HttpsStub other;  // its CA did not sign the stub's certificate
  stub.respond_with(text_answer(kGood));

  ai::analyse::Endpoint closed{"https://127.0.0.1:" + std::to_string(closed_port), stub.ca_pem(),
                               ai::analyse::kRequestDeadline};
  std::string key = kKey, prompt = "p";
  auto refused = test_support::await(ai::analyse::diagnose(key, prompt, closed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "calling the Claude API");
  EXPECT_EQ(refused.error().chain().size(), 2u);

  auto untrusted = run_exchange(stub, kKey, "p", ai::analyse::kRequestDeadline, other.ca_pem());
  ASSERT_FALSE(untrusted.result);
  EXPECT_EQ(untrusted.result.error().message(), "calling the Claude API");
  EXPECT_EQ(untrusted.result.error().chain().size(), 2u);
  EXPECT_TRUE(stub.requests().empty());
}

TEST(DiagnoseRequest, AKeyThatWouldSplitTheRequestIsRefusedBeforeSending) {
  HttpsStub stub;
  stub.respond_with(text_answer(kGood));
  for (std::string key : {kKey + "\nx-evil: 1", kKey + "\r", std::string("sk-\x01") + "abc", std::string("sk-ä")}) {
    auto out = run_exchange(stub, key);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "calling the Claude API");
    EXPECT_EQ(out.result.error().chain().size(), 2u);
    EXPECT_EQ(out.result.error().to_string().find("sk-"), std::string::npos);
    EXPECT_EQ(out.log.find("sk-"), std::string::npos);
  }
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
