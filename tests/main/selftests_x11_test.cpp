// The capture and encoder self-tests of the real binary against a private Xvfb: once with another X
// client animating the desktop as a person's programs would, once on a desktop where nothing changes.
// Like desktop duplication, the first acquisition after opening reports the whole output as changed,
// so an idle desktop still gives one full-screen frame (and the encoder test one keyframe).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/x_animator.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;

namespace {

const std::string kAgent = VCA_AGENT_BINARY;

constexpr test_support::MovingBlock kBand{.x = 0, .y = 200, .width = 1280, .height = 100, .step = 10, .period = 10ms};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line matches its pattern, in order, and there are no others.
void expect_lines(const std::string& out, const std::vector<std::string>& patterns) {
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), patterns.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i << ": " << lines[i];
}

// The number after the label, e.g. 12 from "frames encoded   : 12".
long number_after(const std::string& out, const std::string& label) {
  for (const auto& line : lines_of(out))
    if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
  ADD_FAILURE() << "no line " << label << " in\n" << out;
  return -1;
}

class SelfTestsX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = test_support::Xvfb::start("1280x720x24", &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static test_support::ProcessResult agent(const std::string& flag) {
    test_support::ProcessOptions options;
    options.env = {{"DISPLAY", server_->display()}, {"VELKARION_LOG", "off"}};
    options.timeout = std::chrono::milliseconds(120'000);
    return test_support::run_process(kAgent, {flag}, options);
  }

  static test_support::Xvfb* server_;
};
test_support::Xvfb* SelfTestsX11::server_ = nullptr;

const std::vector<std::string> kCaptureHead = {
    R"(displays detected: 1)",
    R"(capturing display 0: 1280x720 at \(0, 0\))",
    R"(move the mouse or drag a window for 5 seconds\.\.\.)",
    "",
};

const std::vector<std::string> kEncodeHead = {
    "",
    R"(resolution : 1280x720)",
    R"(encoder    : software \(no encode silicon found\))",
    R"(target     : 3500 kbps)",
    "",
    R"(move some windows around for 8 seconds\.\.\.)",
    "",
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kDuration = R"([0-9]+(\.[0-9]+)?(s|ms|µs|ns))";

}  // namespace

TEST_F(SelfTestsX11, CaptureOfAnIdleDesktopCountsOnlyTheFirstWholeScreenFrame) {
  auto r = agent("--capture-test");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_lines(r.out, kCaptureHead + std::vector<std::string>{
                                         "frames with changes : 1",
                                         R"(idle timeouts       : [0-9]+   \(each one cost no CPU and no bandwidth\))",
                                         R"(pointer-only frames : 0   \(correctly skipped\))",
                                         "dirty rectangles    : 1",
                                         "moved regions       : 0",
                                         "worst acquire wait  : " + kDuration,
                                         R"(damage total        : 1\.00 full screens over 5s)",
                                         "",
                                         "  A fixed 30fps capture would encode  : 150 full frames",
                                         R"(  Damage-based encoding actually needs: 1\.00 full frames)",
                                         "  Saving on this desktop              : 150x",
                                     });
  EXPECT_GT(number_after(r.out, "idle timeouts       : "), 0);
}

TEST_F(SelfTestsX11, EncodeOfAnIdleDesktopEncodesJustTheFirstKeyframe) {
  auto r = agent("--encode-test");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_lines(r.out, kEncodeHead + std::vector<std::string>{
                                        "frames encoded   : 1",
                                        "keyframes        : 1",
                                        R"(idle periods     : [0-9]+   \(nothing encoded, nothing sent\))",
                                        R"(total output     : [0-9]+\.[0-9] KB)",
                                        R"(actual bitrate   : [0-9]+ kbps   \(target 3500 kbps\))",
                                        "encode latency   : " + kDuration + " avg, " + kDuration + " worst",
                                        R"(first frame      : [0-9]+\.[0-9] KB)",
                                        "bitstream        : valid H.264 Annex-B",
                                    });
  EXPECT_GT(number_after(r.out, "idle periods     : "), 0);
  // The only sample is all of the output.
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[10].substr(19), lines[13].substr(19));
}

TEST_F(SelfTestsX11, CaptureOfAChangingDesktopCountsItsDamageAndSaving) {
  test_support::XAnimator animator(server_->display(), kBand);
  auto r = agent("--capture-test");
  animator.stop();
  ASSERT_TRUE(animator.connected());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_lines(r.out, kCaptureHead + std::vector<std::string>{
                                         R"(frames with changes : [0-9]+)",
                                         R"(idle timeouts       : [0-9]+   \(each one cost no CPU and no bandwidth\))",
                                         R"(pointer-only frames : [0-9]+   \(correctly skipped\))",
                                         R"(dirty rectangles    : [0-9]+)",
                                         R"(moved regions       : 0)",
                                         "worst acquire wait  : " + kDuration,
                                         R"(damage total        : [0-9]+\.[0-9]{2} full screens over 5s)",
                                         "",
                                         "  A fixed 30fps capture would encode  : 150 full frames",
                                         R"(  Damage-based encoding actually needs: [0-9]+\.[0-9]{2} full frames)",
                                         R"(  Saving on this desktop              : [0-9]+x)",
                                     });
  EXPECT_GT(number_after(r.out, "frames with changes : "), 1);
  EXPECT_GT(number_after(r.out, "dirty rectangles    : "), 1);
}

TEST_F(SelfTestsX11, EncodeOfAChangingDesktopGivesAValidStreamStartingWithAKeyframe) {
  test_support::XAnimator animator(server_->display(), kBand);
  auto r = agent("--encode-test");
  animator.stop();
  ASSERT_TRUE(animator.connected());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_lines(r.out, kEncodeHead + std::vector<std::string>{
                                        R"(frames encoded   : [0-9]+)",
                                        R"(keyframes        : [0-9]+)",
                                        R"(idle periods     : [0-9]+   \(nothing encoded, nothing sent\))",
                                        R"(total output     : [0-9]+\.[0-9] KB)",
                                        R"(actual bitrate   : [0-9]+ kbps   \(target 3500 kbps\))",
                                        "encode latency   : " + kDuration + " avg, " + kDuration + " worst",
                                        R"(first frame      : [0-9]+\.[0-9] KB)",
                                        "bitstream        : valid H.264 Annex-B",
                                    });
  EXPECT_GT(number_after(r.out, "frames encoded   : "), 1);
  EXPECT_GE(number_after(r.out, "keyframes        : "), 1);
}
