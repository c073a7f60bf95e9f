// Live video end to end: the real agent binary captures a private Xvfb screen of 1280x800 (no wider
// than the medium tier's limit, so an early low bandwidth estimate keeps the size), the signaling
// server of tools/ connects it with the viewer page in headless Chromium or with a webrtcbin viewer in
// this process, and what reaches the viewer is checked: decoded frames at full size, the display list,
// the pointer, Chromium's bandwidth reports reaching the agent, a keyframe on a picture-loss request.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/x_animator.h"
#include "support/xvfb.h"
#include "technician.h"

namespace {

constexpr int kWidth = 1280, kHeight = 800;

// Keeps the screen changing, the pointer moving with the square.
constexpr test_support::MovingSquare kScene{
    .width = kWidth, .height = kHeight, .size = 200, .period = std::chrono::milliseconds(20), .move_pointer = true};

// The JSON lines drive.mjs printed with the given "event".
std::vector<Json> events(const std::string& out, const std::string& kind) {
  std::vector<Json> found;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    auto j = Json::parse(out.substr(pos, end - pos), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("event", "") == kind) found.push_back(std::move(j));
    pos = end + 1;
  }
  return found;
}

class LiveVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb = test_support::Xvfb::start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", &error);
    ASSERT_TRUE(xvfb) << error;
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
  }
  void start_agent() {
    agent = std::make_unique<Agent>(server->port, xvfb->display());
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
  }
  void TearDown() override {
    agent.reset();
    server.reset();
    animator.reset();
    xvfb.reset();
  }

  // Runs the viewer page in headless Chromium through the given steps.
  test_support::ProcessResult drive(std::vector<std::string> steps) {
    std::vector<std::string> args = {TOOLS_DIR "/viewer/drive.mjs", "--port",     std::to_string(server->port),
                                     "--device",                    agent->device_id, "--password",
                                     agent->password,               "--timeout",  "90"};
    args.insert(args.end(), steps.begin(), steps.end());
    return test_support::run_process(NODE_EXECUTABLE, args,
                                     {.env = {{"TMPDIR", profile_tmp.path()}}, .timeout = std::chrono::milliseconds(240000)});
  }

  // Whether the agent logged a line with `text` at or after output line `from`.
  bool agent_logged(const std::string& text, size_t from = 0) {
    return static_cast<bool>(
        agent->child->wait_line([&](const std::string& l) { return contains(l, text); }, 30s, from));
  }

  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<test_support::XAnimator> animator;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  test_support::TempDir profile_tmp;
};

TEST_F(LiveVideo, AnAnimatedScreenPlaysInChromiumAtFullSizeWithDisplayListPointerAndBandwidthReports) {
  animator = std::make_unique<test_support::XAnimator>(xvfb->display(), kScene);
  ASSERT_TRUE(animator->connected());
  start_agent();
  // Ten seconds of video from the first decoded frame on; then the size and both kinds of message.
  auto driven = drive({"--until", "frames:1", "--sleep", "10000", "--print", "--until", "size:1280x800", "--until",
                       "control:disp", "--until", "control:p"});
  ASSERT_EQ(driven.exit_code, 0) << driven.out << driven.err << agent->child->out();
  auto printed = events(driven.out, "state");
  ASSERT_EQ(printed.size(), 1u) << driven.out;
  const Json& video = printed[0]["state"]["video"];
  EXPECT_GT(video["framesDecoded"].get<int>(), 60) << video.dump();

  auto finals = events(driven.out, "final");
  ASSERT_EQ(finals.size(), 1u);
  const Json& control = finals[0]["state"]["control"]["last"];
  const Json& disp = control["disp"];
  EXPECT_EQ(disp["active"], 0);
  ASSERT_EQ(disp["items"].size(), 1u) << disp.dump();
  EXPECT_EQ(disp["items"][0]["width"], kWidth);
  EXPECT_EQ(disp["items"][0]["height"], kHeight);
  EXPECT_EQ(disp["items"][0]["primary"], true);
  EXPECT_EQ(control["p"]["t"], "p");

  // The agent's packets carry no transport-wide sequence numbers, so Chromium reports its bandwidth
  // in REMB; the RTCP reader's first estimate retargets the encoder.
  EXPECT_TRUE(agent_logged("bitrate retargeted")) << agent->child->out();
  EXPECT_TRUE(agent_logged("display list sent to the viewer")) << agent->child->out();
}

TEST_F(LiveVideo, AStillScreenShowsItsFirstFrame) {
  start_agent();
  auto driven = drive({"--until", "frames:1", "--until", "size:1280x800"});
  EXPECT_EQ(driven.exit_code, 0) << driven.out << driven.err << agent->child->out();
}

// Whether an H.264 access unit (Annex-B) holds an IDR slice.
bool has_idr(const std::vector<std::uint8_t>& au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  }
  return false;
}

TEST_F(LiveVideo, APictureLossReportFromTheViewerYieldsAKeyframe) {
  animator = std::make_unique<test_support::XAnimator>(xvfb->display(), kScene);
  ASSERT_TRUE(animator->connected());
  start_agent();
  Technician tech(server->port);
  ASSERT_TRUE(tech.connect(agent->device_id, agent->password)) << tech.socket.out() << agent->child->out();
  // Past the stream's start: what follows is predicted until the viewer asks. (Which access unit the
  // viewer's depayloader hands on first depends on when it joined, so only the keyframe asked for
  // below is checked.)
  auto first = tech.viewer->wait_video(30, 90);
  ASSERT_GE(first.size(), 30u) << agent->child->out();
  EXPECT_TRUE(tech.viewer->rtp_without_extensions());

  const size_t from = agent->child->lines().size();
  tech.viewer->request_keyframe();
  EXPECT_TRUE(agent_logged("viewer lost its reference frame; forcing a keyframe", from)) << agent->child->out();
  bool keyframe = false;
  size_t seen = first.size();
  for (int round = 0; round < 60 && !keyframe; ++round) {
    auto now = tech.viewer->wait_video(seen + 10, 30);
    for (size_t i = first.size(); i < now.size() && !keyframe; ++i) keyframe = has_idr(now[i]);
    if (now.size() == seen) break;  // no more video
    seen = now.size();
  }
  EXPECT_TRUE(keyframe) << agent->child->out();
  tech.leave();
}

}  // namespace
