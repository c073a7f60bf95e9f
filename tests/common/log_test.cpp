#include <gtest/gtest.h>

#include <regex>

#include "common/log.h"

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
