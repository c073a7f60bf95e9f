// The real binary's "--ai-diagnose" inside `unshare -rm` over a fixture /sys (one healthy USB device,
// no serial port, so no port of this machine is opened) with a stand-in adb that lists one device
// needing attention. The sending case runs in a network namespace whose only interface is loopback.
#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/process.h"
#include "support/usb_sysfs_fixture.h"

namespace {

using test_support::run_process;

const std::string kAgent = VCA_AGENT_BINARY;
const std::string kLoopbackOnly = VCA_LOOPBACK_ONLY;
const std::string kKey = "sk-ant-binary-KEY-0c9e41";

class AiDiagnoseBinary : public ::testing::Test {
 protected:
  AiDiagnoseBinary() {
    test_support::write_single_usb_device_sysfs(sys.path(), "046d", "c52b", "Unifying Receiver");
    tools.add("adb", {{"devices -l", "List of devices attached\nU1 unauthorized usb:1\n"}});
  }

  // The shell line that puts the fixture over /sys and runs the agent with only the stand-ins on PATH.
  std::vector<std::string> agent_in_namespace(const std::vector<std::string>& flags) const {
    std::string line = "/bin/mount --bind \"$0\" /sys && PATH=\"$1\" exec \"$2\" --ai-diagnose";
    for (const auto& f : flags) line += " " + f;
    return {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", line, sys.path(), tools.dir(), kAgent};
  }

  test_support::ProcessOptions options(std::optional<std::string> key) const {
    test_support::ProcessOptions o;
    o.env = {{"HOME", home.path()},          {"NO_COLOR", "1"},
             {"VELKARION_LOG", std::nullopt}, {"ANDROID_HOME", std::nullopt},
             {"ANDROID_SDK_ROOT", std::nullopt}, {"ANTHROPIC_API_KEY", std::nullopt},
             {"ZORV_ANTHROPIC_API_KEY", key}};
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  test_support::ProcessResult run(const std::vector<std::string>& flags, std::optional<std::string> key) const {
    auto args = agent_in_namespace(flags);
    return run_process(args[0], {args.begin() + 1, args.end()}, options(std::move(key)));
  }

  test_support::TempDir sys, home;
  test_support::FakeTools tools;
};

const std::string kCollected =
    "\n  Collecting evidence...\n"
    "    PC devices      : 1 attached, 0 faulty\n"
    "    Android U1          : 1 finding(s)\n"
    "\n"
    "  Ready to analyse: Android device U1\n"
    "  1 finding(s), 0 log excerpt(s)\n";

TEST_F(AiDiagnoseBinary, WithoutAKeyItSaysSoAndSucceeds) {
  auto r = run({"--yes"}, std::nullopt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(kCollected, 0), 0u) << r.out;
  EXPECT_TRUE(r.out.ends_with("  Redaction removed: nothing identifying was found\n\n"
                              "  No API key is set, so nothing was sent.\n"
                              "\n"
                              "  The findings above came from local rules and need no key. Deeper\n"
                              "  analysis — correlating them and naming one root cause — does:\n"
                              "\n"
                              "    set ZORV_ANTHROPIC_API_KEY=sk-ant-api03-...\n"
                              "    velkarion-connect-agent --ai-diagnose --yes\n"
                              "\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(AiDiagnoseBinary, ShowPromptPrintsTheRedactedPromptBetweenTheRules) {
  auto r = run({"--show-prompt"}, kKey);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(kCollected, 0), 0u) << r.out;
  const std::string begin = "  ── begin ──\nDiagnose the following device.\n\nSUBJECT: Android device U1\n\n"
                            "AUTOMATED FINDINGS (from rule-based checks):\n- [WARNING] ";
  EXPECT_NE(r.out.find(begin), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("rather than guessing.\n\n  ── end ──\n\n")) << r.out;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
}

TEST_F(AiDiagnoseBinary, AFailedRequestEndsWithTheErrorAndStatusOne) {
  auto args = agent_in_namespace({"--yes"});
  auto r = run_process(kLoopbackOnly, args, options(kKey));
  if (r.exit_code == 77) GTEST_SKIP() << r.out;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("  Analysing...\n")) << r.out;
  EXPECT_EQ(r.err.rfind("Error: calling the Claude API\n\nCaused by:\n    ", 0), 0u) << r.err;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
}

}  // namespace
