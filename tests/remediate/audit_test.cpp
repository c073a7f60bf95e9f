#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "remediate/audit.h"
#include "remediate_test_fixture.h"
#include "support/log_capture.h"

using namespace remediate;
using namespace remediate_test;
using namespace std::chrono;

namespace {

TEST(AuditTimestamp, CivilDatesFromTheClock) {
  // 2024-02-29 23:59:59.999 UTC: the leap day stays and the fraction is dropped.
  const auto leap = system_clock::time_point(seconds(1'709'251'199) + milliseconds(999));
  EXPECT_EQ(audit::utc_timestamp(leap), "2024-02-29T23:59:59Z");
  EXPECT_EQ(audit::utc_timestamp(system_clock::time_point(seconds(-86'400 * 400))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(audit::utc_timestamp(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  struct Case {
    int64_t seconds;
    const char* text;
  };
  for (const Case& c : {Case{951'782'400, "2000-02-29T00:00:00Z"}, Case{4'107'542'400, "2100-03-01T00:00:00Z"},
                        Case{1'772'694'249, "2026-03-05T07:04:09Z"}, Case{253'402'300'799, "9999-12-31T23:59:59Z"},
                        Case{253'402'300'800, "10000-01-01T00:00:00Z"}, Case{-1, "1970-01-01T00:00:00Z"}}) {
    EXPECT_EQ(audit::utc_timestamp_of_seconds(c.seconds), c.text) << c.seconds;
  }
}

ActionPlan awkward_plan() {
  ActionPlan plan;
  plan.title = "say \"hi\"\nthen \\ leave \xff";
  plan.description = "C:\\Users\\me\r\n";
  plan.risk = RiskLevel::Medium;
  plan.touches = {FileTouch{"C:\\Temp\\\"q\"\n"}};
  return plan;
}

TEST(AuditLog, EachEntryIsOneCompactLineInItsKeyOrder) {
  DataHome data;
  const fs::path deep = data.data_dir() / "not" / "yet" / "there.jsonl";
  auto log = audit::AuditLog::open(deep);
  ASSERT_TRUE(log) << log.error().to_string();
  Outcome outcome{false, "backup failed, so nothing was changed: x", {}, std::nullopt};
  (*log)->append("windows.clear_temp_files", awkward_plan(), outcome, "2026-01-02T03:04:05Z");

  std::ifstream in(deep, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto entry = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"started_at", "finished_at", "action_id", "plan", "outcome"}));
  EXPECT_EQ(entry["started_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(entry["plan"]["title"], "say \"hi\"\nthen \\ leave \uFFFD");
  EXPECT_FALSE(entry["plan"].contains("caution"));
  EXPECT_EQ(entry["outcome"], nlohmann::ordered_json::parse(
                                  R"({"succeeded":false,"detail":"backup failed, so nothing was changed: x"})"));
  EXPECT_TRUE(text.starts_with(R"({"started_at":"2026-01-02T03:04:05Z","finished_at":")")) << text;
}

TEST(AuditLog, OpeningFailsWithTheStepThatFailed) {
  test_support::TempDir dir;
  write_file(fs::path(dir.path()) / "plain");
  auto under_file = audit::AuditLog::open(fs::path(dir.path()) / "plain" / "log.jsonl");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "creating " + dir.path() + "/plain");
  auto folder = audit::AuditLog::open(fs::path(dir.path()));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "opening " + dir.path());
  EXPECT_EQ(audit::audit_log_path_in(std::nullopt).error().message(),
            "could not determine a data directory for this machine");
}

TEST(AuditLog, TwoLogsOnOneFileFromManyThreadsNeverSplitALine) {
  DataHome data;
  auto first = *audit::AuditLog::open(data.audit_file());
  auto second = *audit::AuditLog::open(data.audit_file());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, log = t % 2 ? first : second] {
      ActionPlan plan;
      plan.title = "thread " + std::to_string(t);
      plan.description = std::string(20'000, static_cast<char>('a' + t));
      for (int i = 0; i < 100; ++i) log->append("test.many", plan, Outcome{true, std::to_string(i), {}, {}}, "x");
    });
  }
  for (auto& th : threads) th.join();
  auto lines = data.audit_lines();  // every line parses whole
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    const std::string title = line["plan"]["title"];
    const int t = title.back() - '0';
    EXPECT_EQ(line["plan"]["description"], std::string(20'000, static_cast<char>('a' + t)));
  }
}

TEST(AuditLog, FailuresAreLoggedAndNeverReachTheCaller) {
  DataHome data;
  auto log = *audit::AuditLog::open(data.audit_file());
  test_support::LogCapture logs;
  log->mark_poisoned();
  log->append("test.poisoned", ActionPlan{}, Outcome{}, "x");
  EXPECT_TRUE(data.audit_lines().empty());
  auto poisoned = logs.with_message("audit log mutex poisoned; entry not written");
  ASSERT_EQ(poisoned.size(), 1u);
  EXPECT_EQ(poisoned[0].target, "velkarion_connect_agent::remediate::audit");
  EXPECT_EQ(poisoned[0].field("action_id"), "test.poisoned");

  auto full = audit::AuditLog::open("/dev/full");
  ASSERT_TRUE(full) << full.error().to_string();
  (*full)->append("test.full", ActionPlan{}, Outcome{}, "x");
  auto failed = logs.with_message("could not write an audit entry");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("path"), "/dev/full");
  EXPECT_NE(failed[0].field("err").find("os error 28"), std::string::npos) << failed[0].field("err");
}

}  // namespace
