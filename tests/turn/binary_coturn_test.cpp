// "--turn-test" of the real binary against a real coturn on 127.0.0.1, as a person runs it.
#include <gtest/gtest.h>

#include "support/coturn.h"
#include "support/process.h"

namespace {

const std::string kAgent = VCA_AGENT_BINARY;

test_support::ProcessResult turn_test(const std::string& url, const std::string& secret) {
  test_support::ProcessOptions o;
  for (const char* v : {"TURN_KEY_ID", "TURN_KEY_API_TOKEN"}) o.env[v] = std::nullopt;
  o.env["ZORV_TURN_URLS"] = url;
  o.env["ZORV_TURN_SECRET"] = secret;
  o.timeout = std::chrono::seconds(90);  // the probe waits up to 12 s; room for a loaded machine
  return test_support::run_process(kAgent, {"--turn-test"}, o);
}

class TurnTestAgainstCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::CoturnServer::available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  }
};

TEST_F(TurnTestAgainstCoturn, TheRightSecretAllocatesARelay) {
  test_support::CoturnServer coturn("velkarion-binary-secret");
  auto r = turn_test(coturn.url(), coturn.secret());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nrelay allocated     : YES\n  relay address     : 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nThe relay works. Peers behind symmetric NAT will be able to connect.\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(TurnTestAgainstCoturn, AWrongSecretPrintsTheCausesAndFails) {
  test_support::CoturnServer coturn("velkarion-binary-secret");
  auto r = turn_test(coturn.url(), "not-the-secret");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\nrelay allocated     : NO\n\nNo relay address was allocated. In order of likelihood:\n\n"
                       "  1. ZORV_TURN_SECRET does not match static-auth-secret in\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("The relay works"), std::string::npos);
  EXPECT_EQ(r.err, "Error: relay check failed\n");
}

}  // namespace
