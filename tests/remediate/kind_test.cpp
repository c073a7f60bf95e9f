/*
 * Checks both ends of the JSON handling for repairs: parse_kind, which turns a proposal into one
 * of the catalog's kinds or an exact error text, and the writers that turn plans and outcomes into
 * JSON. The reader is strict about names and value types but ignores keys it does not need. The
 * writer tests compare complete strings, so key order and the omission of empty optional parts are
 * fixed along with the values.
 */
#include <gtest/gtest.h>

#include "remediate/kind.h"
#include "remediate/plan.h"

using namespace remediate;

namespace {
// A text that decodes by mistake yields "(decoded)", which matches no expected error, so the table
// reports it and error() is not called on a success.
std::string error_of(std::string_view text) {
  auto k = parse_kind(text);
  return k ? std::string("(decoded)") : k.error().to_string();
}
}  // namespace

TEST(KindReader, RefusalsTable) {
  // The names are listed in a fixed order inside the message, so adding or reordering a kind
  // changes this text.
  const std::string all_names =
      "one of `restart_service`, `clear_temp_files`, `flush_dns`, `end_process`, `system_file_repair`, "
      "`reset_app_compatibility`, `android_clear_app_data`, `android_force_stop_app`, "
      "`android_toggle_airplane_mode`, `android_uninstall_app`";
  // Names are matched exactly, so a capital letter or a leading blank is enough to be refused. A
  // pid has to be a string of digits that fits 32 bits: 4294967296 is 2^32, one more than fits,
  // and the bare number 42 is refused for its type. Booleans are just as strict, so neither "true"
  // nor 1 is taken for true.
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {R"({"kind":"Flush_DNS"})", "unknown variant `Flush_DNS`, expected " + all_names},
      {R"({"kind":" flush_dns"})", "unknown variant ` flush_dns`, expected " + all_names},
      {R"({"name":"x"})", "missing field `kind`"},
      {R"({"kind":7})", "invalid type: an integer, expected a string"},
      {R"({"kind":"end_process","pid":42,"name":"x"})", "invalid type: an integer, expected a string"},
      {R"({"kind":"end_process","pid":"","name":"x"})", "cannot parse integer from empty string"},
      {R"({"kind":"end_process","pid":" 42","name":"x"})", "invalid digit found in string"},
      {R"({"kind":"end_process","pid":"-1","name":"x"})", "invalid digit found in string"},
      {R"({"kind":"end_process","pid":"+","name":"x"})", "invalid digit found in string"},
      {R"({"kind":"end_process","pid":"4.2","name":"x"})", "invalid digit found in string"},
      {R"({"kind":"end_process","pid":"4294967296","name":"x"})", "number too large to fit in target type"},
      {R"({"kind":"end_process","pid":"42"})", "missing field `name`"},
      {R"({"kind":"restart_service","name":"Spooler"})", "missing field `display_name`"},
      {R"({"kind":"restart_service","name":"a","name":"b","display_name":"x"})", "duplicate field `name`"},
      {R"({"kind":"android_toggle_airplane_mode","enable":"true"})", "invalid type: a string, expected a boolean"},
      {R"({"kind":"android_toggle_airplane_mode","enable":1})", "invalid type: an integer, expected a boolean"},
      {R"({"kind":"android_uninstall_app","package":null,"app_label":"x"})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

TEST(KindReader, DecodesFieldsInAnyOrderAndIgnoresOtherKeys) {
  // One leading plus and leading zeros are accepted, so "+42" and "0042" both give 42. 4294967295
  // is 2^32 - 1, the largest pid that fits.
  struct Case {
    const char* json;
    uint32_t pid;
  } pids[] = {
      {R"({"name":"app.exe","pid":"42","kind":"end_process"})", 42},
      {R"({"kind":"end_process","pid":"+42","name":"app.exe"})", 42},
      {R"({"kind":"end_process","pid":"0042","name":"app.exe"})", 42},
      {R"({"kind":"end_process","pid":"4294967295","name":"app.exe","extra":[1]})", 4294967295u},
  };
  for (const auto& c : pids) {
    auto k = parse_kind(c.json);
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // decoded value.
    ASSERT_TRUE(k) << c.json << ": " << k.error().to_string();
    const auto& e = std::get<EndProcess>(*k);
    EXPECT_EQ(e.pid, c.pid) << c.json;
    EXPECT_EQ(e.name, "app.exe");
  }

  auto flush = parse_kind(R"({"kind":"flush_dns","whatever":{"deep":true}})");
  ASSERT_TRUE(flush);
  EXPECT_TRUE(std::holds_alternative<FlushDns>(*flush));
  EXPECT_EQ(kind_name(*flush), "flush_dns");

  // A field that is present but empty is not a missing one. The reader passes the empty path on
  // without judging it.
  auto empty_path = parse_kind(R"({"kind":"reset_app_compatibility","exe_path":""})");
  ASSERT_TRUE(empty_path);
  EXPECT_EQ(std::get<ResetAppCompatibility>(*empty_path).exe_path, "");

  // The kind comes last here, so the reader cannot depend on knowing it before it meets the other
  // fields.
  auto airplane = parse_kind(R"({"enable":true,"kind":"android_toggle_airplane_mode"})");
  ASSERT_TRUE(airplane);
  EXPECT_TRUE(std::get<AndroidToggleAirplaneMode>(*airplane).enable);

  // The key "t" belongs to no field of this kind and is skipped, which lets a kind be read from an
  // object that also carries message keys.
  auto app = parse_kind(R"({"kind":"android_force_stop_app","app_label":"Maps","package":"com.google.maps","t":"x"})");
  ASSERT_TRUE(app);
  EXPECT_EQ(std::get<AndroidForceStopApp>(*app).package, "com.google.maps");
  EXPECT_EQ(std::get<AndroidForceStopApp>(*app).app_label, "Maps");
}

TEST(KindReader, ProposalMismatchWrapsTheDecodingText) {
  auto k = parse_kind(R"({"kind":"restart_service","name":"Spooler"})");
  ASSERT_FALSE(k);
  // The prefix is put in front and the decoding error is kept word for word, so the reader still
  // learns which field was wrong.
  EXPECT_EQ(service::proposal_mismatch_error(k.error()).to_string(),
            "the AI's proposal did not match the catalog: missing field `display_name`");
}

TEST(PlanJson, Goldens) {
  ActionPlan empty{"Flush the DNS cache", "Clears \"cached\" lookups.", RiskLevel::Low, {}, std::nullopt, false, false};
  // The object already holds a key, which shows that write_plan adds "plan" after existing content
  // and does not replace it.
  OrderedJson enclosing = {{"t", "proposal"}};
  write_plan(enclosing, empty);
  // Without a caution the key is left out altogether, while an empty touches list is still written
  // as [].
  EXPECT_EQ(compact(enclosing),
            R"({"t":"proposal","plan":{"title":"Flush the DNS cache","description":"Clears \"cached\" lookups.",)"
            R"("risk":"low","touches":[],"reboot_required":false,"rollback_available":false}})");

  // One touch of each of five types, since each writes its own set of keys. The pid goes out as a
  // JSON number here, although the reader takes it only as a string.
  ActionPlan full{"T", "D", RiskLevel::High,
                  {FileTouch{"C:\\Temp\\a"}, RegistryKeyTouch{"HKCU\\K"}, ServiceTouch{"Spooler"},
                   ProcessTouch{"app.exe", 4294967295u}, AndroidAppTouch{"com.x"}},
                  std::string("careful"), true, true};
  EXPECT_EQ(compact(plan_json(full)),
            R"({"title":"T","description":"D","risk":"high","touches":[{"kind":"file","path":"C:\\Temp\\a"},)"
            R"({"kind":"registry_key","path":"HKCU\\K"},{"kind":"service","name":"Spooler"},)"
            R"({"kind":"process","name":"app.exe","pid":4294967295},{"kind":"android_app","package":"com.x"}],)"
            R"("caution":"careful","reboot_required":true,"rollback_available":true})");

  Outcome bare{true, "done", {}, std::nullopt};
  // In an outcome, both an empty backups list and an absent restore point are omitted, unlike the
  // plan's empty touches.
  EXPECT_EQ(compact(outcome_json(bare)), R"({"succeeded":true,"detail":"done"})");
  Outcome rich{false, "the action failed: x", {"q\\1_a", "(nothing to back up: b did not exist)"}, std::string("rp")};
  OrderedJson line = OrderedJson::object();
  write_outcome(line, rich);
  // The expected text contains a closing bracket followed by a quote, which would end a plain raw
  // string early; the delimiter j prevents that.
  EXPECT_EQ(compact(line),
            R"({"outcome":{"succeeded":false,"detail":"the action failed: x",)"
            R"j("backups":["q\\1_a","(nothing to back up: b did not exist)"],"restore_point":"rp"}})j");
}

TEST(PlanJson, TextsThatAreNotUtf8AreReplacedNotThrown) {
  // Names taken from the system may hold arbitrary bytes, and the JSON library's strict output
  // mode throws on invalid UTF-8. 0xFF is invalid anywhere, and 0xC3 is the first half of a
  // two-byte character with nothing after it. Each is written as U+FFFD.
  ActionPlan plan{"bad \xff name", "d", RiskLevel::Medium, {FileTouch{"/tmp/\xc3"}}, std::nullopt, false, false};
  std::string text;
  EXPECT_NO_THROW(text = compact(plan_json(plan)));
  EXPECT_NE(text.find("bad \xEF\xBF\xBD name"), std::string::npos) << text;
  EXPECT_NE(text.find("/tmp/\xEF\xBF\xBD"), std::string::npos) << text;
  // Formatted text uses capitalised risk names, whereas the JSON above uses lower case, so the two
  // cannot replace each other.
  EXPECT_EQ(fmt::format("{}|{}|{}", RiskLevel::Low, RiskLevel::Medium, RiskLevel::High), "Low|Medium|High");
}
