#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/log.h"
#include "common/log_bounds.h"
#include "support/log_capture.h"

using common::logging::Filter;
using common::logging::Level;

namespace {
constexpr std::string_view kRoot = "velkarion_connect_agent";
constexpr std::string_view kSession = "velkarion_connect_agent::session";
constexpr std::string_view kOther = "hyper::client";
}  // namespace

TEST(LogFilter, Table) {
  struct Case {
    std::optional<std::string> value;  // nothing: the default
    Level level;
    std::string_view target;
    bool enabled;
  } cases[] = {
      {std::nullopt, Level::Info, kRoot, true},
      {std::nullopt, Level::Info, kSession, true},
      {std::nullopt, Level::Debug, kSession, false},
      {std::nullopt, Level::Error, kOther, false},
      {"velkarion_connect_agent=debug", Level::Debug, kRoot, true},
      {"velkarion_connect_agent=debug", Level::Debug, kSession, true},
      {"velkarion_connect_agent=debug", Level::Trace, kSession, false},
      {"velkarion_connect_agent::session=trace", Level::Trace, kSession, true},
      {"velkarion_connect_agent::session=trace", Level::Info, kRoot, false},
      {"velkarion_connect_agent=warn,velkarion_connect_agent::session=debug", Level::Info, kRoot, false},
      {"velkarion_connect_agent=warn,velkarion_connect_agent::session=debug", Level::Debug, kSession, true},
      {"debug", Level::Debug, kOther, true},
      {"velkarion_connect_agent=off", Level::Error, kRoot, false},
      // A prefix that is not a whole path segment does not cover a target.
      {"velkarion_connect=trace", Level::Error, kRoot, false},
  };
  for (const auto& c : cases) {
    Filter f = c.value ? *Filter::parse(*c.value) : Filter::default_filter();
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << (c.value ? *c.value : "default") << " " << c.target << " " << static_cast<int>(c.level);
  }
}

TEST(LogFilter, ValueThatDoesNotParseAsAWholeIsRefused) {
  for (const char* bad : {"velkarion_connect_agent=loud", "a=info,=debug", "x=info,y=", "a b=info", ""})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  setenv("VELKARION_LOG", "velkarion_connect_agent=debug,broken=", 1);
  EXPECT_FALSE(Filter::from_env().enabled(Level::Debug, kRoot));
  EXPECT_TRUE(Filter::from_env().enabled(Level::Info, kRoot));
  unsetenv("VELKARION_LOG");
}

TEST(LogFormat, StartingAgentLineLayout) {
  std::vector<common::logging::Field> fields{{"server", "wss://example/ws"}, {"device", "PC-1"}, {"version", "0.1.0"}};
  // 2026-12-15T20:30:01.000042Z
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797366601)) + std::chrono::microseconds(42);
  common::logging::Event e{t, Level::Info, kRoot, "starting agent", fields};
  EXPECT_EQ(common::logging::format_line(e, false),
            "2026-12-15T20:30:01.000042Z  INFO velkarion_connect_agent: starting agent server=wss://example/ws "
            "device=PC-1 version=0.1.0");
  std::string coloured = common::logging::format_line(e, true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  // Without the escapes the coloured line is the plain one.
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), common::logging::format_line(e, false));
}

// Outside text in messages and values: one event stays one line and no byte of it reaches a terminal
// as a control; printable text, backslashes included, is written as it stands.
TEST(LogFormat, OutsideTextCannotBreakTheLineOrDriveTheTerminal) {
  using namespace std::string_literals;
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"Mallory", "Mallory"},
      {"C:\\ProgramData\\x", "C:\\ProgramData\\x"},
      {"h\xC3\xA9llo \xF0\x9F\x99\x82 \xC2\xA0nbsp", "h\xC3\xA9llo \xF0\x9F\x99\x82 \xC2\xA0nbsp"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {"\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}"},
      {"nul\0end"s, "nul\\u{0}end"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      // C1 controls as characters: NEL, CSI, APC.
      {"\xC2\x85\xC2\x9B\xC2\x9F", "\\u{85}\\u{9b}\\u{9f}"},
      // A bare C1 byte (an 8-bit terminal's CSI) is not UTF-8: replaced, not passed on.
      {"x\x9B" "2J", "x\xEF\xBF\xBD" "2J"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      // An overlong form of ESC is invalid, never decoded into a control.
      {"\xC0\x9B", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Mallory\n2099-01-01T00:00:00.000000Z  INFO velkarion_connect_agent: admitting viewer viewer=Trusted",
       "Mallory\\n2099-01-01T00:00:00.000000Z  INFO velkarion_connect_agent: admitting viewer viewer=Trusted"},
      // The line and paragraph separators: an editor starts a new line at either.
      {"Mallory\u2028" "2099-01-01T00:00:00.000000Z  INFO forged", "Mallory\\u{2028}2099-01-01T00:00:00.000000Z  INFO forged"},
      {"a\u2029" "b", "a\\u{2029}b"},
      // Every bidirectional control: marks, embeddings, overrides and isolates.
      {"\u061C\u200E\u200F", "\\u{61c}\\u{200e}\\u{200f}"},
      {"\u202A\u202B\u202C\u202D\u202E", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      // A right-to-left override that would show this program's name as "reportexe.txt".
      {"report\u202Etxt.exe", "report\\u{202e}txt.exe"},
      // Their neighbours are printable text and stay as they are: the Arabic semicolon and end of text
      // mark, the hyphenation point, the zero-width joiner of emoji sequences, the narrow no-break
      // space, the word joiner, Hebrew and Arabic.
      {"\u061B\u061D\u2027\u200D\u202F\u2060\u2065\u206A", "\u061B\u061D\u2027\u200D\u202F\u2060\u2065\u206A"},
      {"\U0001F469\u200D\U0001F4BB \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627",
       "\U0001F469\u200D\U0001F4BB \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627"},
  };
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797366601));
  const std::string prefix = "2026-12-15T20:30:01.000000Z  INFO velkarion_connect_agent: ";
  for (const auto& c : cases) {
    std::vector<common::logging::Field> fields{{"viewer", c.value}, {"session", "s1"}};
    common::logging::Event e{t, Level::Info, kRoot, c.value, fields};
    EXPECT_EQ(common::logging::format_line(e, false), prefix + c.written + " viewer=" + c.written + " session=s1")
        << c.written;
    // With colour the only escapes are the formatter's own.
    std::string coloured = std::regex_replace(common::logging::format_line(e, true), std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(coloured, common::logging::format_line(e, false)) << c.written;
  }
}

// A value or message from outside is written cut, with its full length; a short one as it stands.
TEST(LogBounds, LongTextIsCutOnACharacterBoundaryWithItsLength) {
  using common::logging::bounded_text;
  using common::logging::kMaxLoggedTextBytes;
  EXPECT_EQ(bounded_text(std::string(kMaxLoggedTextBytes, 'a')), std::string(kMaxLoggedTextBytes, 'a'));
  EXPECT_EQ(bounded_text(std::string(65'000, 'a')), std::string(kMaxLoggedTextBytes, 'a') + " \u2026 (65000 bytes)");
  // 1,023 bytes of ASCII, then a two-byte character that the cut would split: it goes whole.
  std::string split = std::string(kMaxLoggedTextBytes - 1, 'a') + "\xC3\xA9" + std::string(10, 'b');
  EXPECT_EQ(bounded_text(split), std::string(kMaxLoggedTextBytes - 1, 'a') + " \u2026 (1035 bytes)");

  test_support::LogCapture logs;
  VCA_INFO(kSession, std::string(5'000, 'm'), {"title", std::string(65'000, 't')}, {"id", "a"});
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, bounded_text(std::string(5'000, 'm')));
  EXPECT_EQ(events[0].field("title"), bounded_text(std::string(65'000, 't')));
  EXPECT_EQ(events[0].field("id"), "a");
  EXPECT_LT(events[0].line.size(), 2 * kMaxLoggedTextBytes + 200);
}

// Each kind of event (level, target, message) is written 20 times within a second from its first;
// the rest of that second becomes one count, due once the second has passed.
TEST(LogBounds, RepeatsPastTwentyInASecondBecomeOneCount) {
  using common::logging::RepeatGate;
  using namespace std::chrono_literals;
  RepeatGate gate;
  const RepeatGate::Clock::time_point t0{};
  int written = 0;
  for (int i = 0; i < 100; ++i) written += gate.admit(Level::Info, kSession, "tier changed", t0 + i * 5ms);
  EXPECT_EQ(written, 20);
  // Another message, level or target is counted on its own.
  EXPECT_TRUE(gate.admit(Level::Warn, kSession, "tier changed", t0 + 500ms));
  EXPECT_TRUE(gate.admit(Level::Info, kRoot, "tier changed", t0 + 500ms));
  EXPECT_TRUE(gate.admit(Level::Info, kSession, "other", t0 + 500ms));
  EXPECT_TRUE(gate.due(t0 + 999ms).empty());
  EXPECT_EQ(gate.next_due(), t0 + 1s);
  auto due = gate.due(t0 + 1s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].message, "tier changed");
  EXPECT_EQ(due[0].level, Level::Info);
  EXPECT_EQ(due[0].repeated, 80u);
  EXPECT_FALSE(gate.next_due());
  // The next second starts with its own twenty.
  written = 0;
  for (int i = 0; i < 30; ++i) written += gate.admit(Level::Info, kSession, "tier changed", t0 + 1s + i * 1ms);
  EXPECT_EQ(written, 20);
  // A steady 20 a second is never counted.
  RepeatGate steady;
  written = 0;
  for (int i = 0; i < 200; ++i) written += steady.admit(Level::Info, kSession, "line", t0 + i * 50ms);
  EXPECT_EQ(written, 200);
}

TEST(LogBounds, TheCountOfABurstIsWrittenAfterItsSecondWithoutAnotherEvent) {
  test_support::LogCapture logs;
  for (int i = 0; i < 50; ++i) VCA_WARN(kSession, "the viewer repeats itself", {"n", i});
  EXPECT_EQ(logs.with_message("the viewer repeats itself").size(), 20u);
  // Written by the facility itself once the second has passed: nothing else is logged meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logs.with_message("the viewer repeats itself").size() < 21 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto events = logs.with_message("the viewer repeats itself");
  ASSERT_EQ(events.size(), 21u);
  EXPECT_EQ(events[20].level, Level::Warn);
  EXPECT_EQ(events[20].field("repeated"), "30");
  EXPECT_EQ(events[20].field("n"), "<absent>");
}
