#include <gtest/gtest.h>

#include <ctime>

#include "support/process.h"

using test_support::run_process;

namespace {

const std::string kAgent = VCA_AGENT_BINARY;

// None of the four variables, whatever the developer's shell holds.
test_support::ProcessOptions without_turn_env() {
  test_support::ProcessOptions o;
  for (const char* v : {"TURN_KEY_ID", "TURN_KEY_API_TOKEN", "ZORV_TURN_URLS", "ZORV_TURN_SECRET"}) o.env[v] = std::nullopt;
  return o;
}

TEST(TurnTestBinary, MissingCredentialsGiveTheHelpTextAndStatusOne) {
  auto options = without_turn_env();
  options.env["TURN_KEY_API_TOKEN"] = "only-the-token";
  auto r = run_process(kAgent, {"--turn-test"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: set TURN_KEY_ID and TURN_KEY_API_TOKEN first — the same Cloudflare Realtime TURN secrets "
            "`worker/wrangler.toml` uses.\n\n"
            "  TURN_KEY_ID=<id> TURN_KEY_API_TOKEN=<token> velkarion-connect-agent --turn-test\n\n"
            "  (Still on the legacy coturn server instead? Set ZORV_TURN_URLS and ZORV_TURN_SECRET — the same "
            "values `turnserver.conf` uses — and this falls back to that check automatically.)\n");
}

TEST(TurnTestBinary, TheTurnTestOutranksLaterModes) {
  auto r = run_process(kAgent, {"--devices", "--turn-test"}, without_turn_env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: set TURN_KEY_ID and TURN_KEY_API_TOKEN first", 0), 0u) << r.err;
}

TEST(TurnTestBinary, AServerThatIsNotThereFailsWithTheCausesAndTheNote) {
  auto options = without_turn_env();
  // Nothing listens on the discard port here, so nothing answers at all.
  options.env["ZORV_TURN_URLS"] = "turn:127.0.0.1:9";
  options.env["ZORV_TURN_SECRET"] = "s3cret";
  const int64_t before = std::time(nullptr);
  auto r = run_process(kAgent, {"--turn-test"}, options);
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(r.exit_code, 1);
  const std::string prefix = "\nrelay    : turn:127.0.0.1:9\nusername : ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // The user name's expiry is the clock at the run plus the 600-second lifetime.
  const int64_t expiry = std::stoll(r.out.substr(prefix.size()));
  EXPECT_GE(expiry, before + 600);
  EXPECT_LE(expiry, after + 600);
  EXPECT_NE(r.out.find(":turn-test\n\nallocating a relay address (up to 12s)...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\npublic address seen : no\nrelay allocated     : NO\n\n"
                       "No relay address was allocated. In order of likelihood:\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("address instead of its public one.\n\n"
                       "  Note: no public address was discovered either, so the server may\n"
                       "  not be reachable at all. Check the hostname and port 3478/udp\n"
                       "  before looking at anything else.\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("The relay works"), std::string::npos);
  EXPECT_EQ(r.err, "Error: relay check failed\n");
}

}  // namespace
