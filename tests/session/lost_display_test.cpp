// The X server goes away under a running session (the desktop session closes, Xvfb is stopped): the
// real agent binary keeps running, its capture ends with an error instead of the process, the next
// viewer gets a session with all its channels but no chat window (a window on the dead display would
// end the agent), and once a server answers on the same display name again, the next session's chat
// window opens there.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/eventually.h"
#include "support/x_animator.h"
#include "support/xvfb.h"
#include "technician.h"

namespace {

using test_support::eventually;
using test_support::shell_output;

// A number of its own, which this test brings its server back on.
std::unique_ptr<test_support::Xvfb> start_on_a_high_number(int* number, std::string* error) {
  for (int tries = 0; tries < 20; ++tries) {
    const int n = test_support::unused_display_number();
    if (auto server = test_support::Xvfb::start_on(n, "640x480x24", error)) {
      *number = n;
      return server;
    }
  }
  return nullptr;
}

// The CPU time process `pid` used over `window`, in core-seconds per second (utime + stime).
double cpu_share(int pid, std::chrono::seconds window) {
  auto ticks = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) {
        stime = std::stoll(field);
        break;
      }
    }
    return utime + stime;
  };
  const long long before = ticks();
  std::this_thread::sleep_for(window);
  return double(ticks() - before) / double(::sysconf(_SC_CLK_TCK)) / double(window.count());
}

bool chat_window_on(const std::string& display) {
  return !shell_output("DISPLAY=" + display + " xdotool search --name 'Support Chat$' 2>/dev/null").empty();
}

TEST(LostDisplay, TheAgentOutlivesItsXServerAndOpensTheChatWindowOnTheNextOne) {
  std::string error;
  int number = 0;
  auto xvfb = start_on_a_high_number(&number, &error);
  ASSERT_TRUE(xvfb) << error;
  const std::string display = xvfb->display();
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port, display);
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  auto& out = *agent.child;
  auto animator = std::make_unique<test_support::XAnimator>(
      display, test_support::MovingBlock{.x = 0, .y = 100, .width = 640, .height = 60, .step = 8});
  ASSERT_TRUE(animator->connected());

  {
    Technician first(server.port);
    ASSERT_TRUE(first.connect(agent.device_id, agent.password)) << first.socket.out() << out.out();
    ASSERT_GE(first.viewer->wait_video(5, 90).size(), 5u) << "video flows before the server goes" << out.out();
    ASSERT_TRUE(eventually([&] { return chat_window_on(display); }, 90s)) << out.out();
    // The animating client goes first so that only the agent is left connected when the server ends.
    animator.reset();
    const size_t from = out.lines().size();
    xvfb->stop();
    EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "capture loop stopped"); }, 60s, from))
        << out.out();
    // Nothing spins on the dead connection, neither while the viewer is still there nor after it left.
    // (A spin takes a full core; the bound is far above an idle agent's share on a loaded machine.)
    std::this_thread::sleep_for(5s);
    const double during = cpu_share(out.pid(), 5s);
    first.leave();
    EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from))
        << out.out();
    const double after = cpu_share(out.pid(), 5s);
    std::printf("CPU after the display went: %.3f core-s/s with the viewer, %.3f after the session\n", during, after);
    EXPECT_LT(during, 0.3);
    EXPECT_LT(after, 0.3);
  }
  EXPECT_FALSE(out.wait(0ms).has_value()) << "the agent is still running" << out.out();

  {
    const size_t from = out.lines().size();
    Technician second(server.port);
    ASSERT_TRUE(second.connect(agent.device_id, agent.password)) << second.socket.out() << out.out();
    EXPECT_EQ(second.viewer->wait_channels(6, 90).size(), 6u) << out.out();
    auto warned = out.wait_line([](const std::string& l) { return contains(l, "could not open the chat window"); },
                                60s, from);
    ASSERT_TRUE(warned) << out.out();
    EXPECT_TRUE(contains(warned->second, "was lost")) << warned->second;
    for (const auto& label : kLabels) EXPECT_TRUE(second.viewer->send_text(label, "{}")) << label;
    EXPECT_FALSE(out.wait(10s).has_value()) << "the agent is still running 10 s later" << out.out();
    second.leave();
    EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from))
        << out.out();
  }

  // A desktop session starts again on the same display name.
  xvfb = test_support::Xvfb::start_on(number, "640x480x24", &error);
  ASSERT_TRUE(xvfb) << error;
  {
    const size_t from = out.lines().size();
    Technician third(server.port);
    ASSERT_TRUE(third.connect(agent.device_id, agent.password)) << third.socket.out() << out.out();
    EXPECT_EQ(third.viewer->wait_channels(6, 90).size(), 6u) << out.out();
    EXPECT_TRUE(eventually([&] { return chat_window_on(display); }, 90s)) << out.out();
    EXPECT_TRUE(third.viewer->send_text("chat", "hello again"));
    EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "chat message received"); }, 60s, from))
        << out.out();
    third.leave();
    EXPECT_TRUE(out.wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from))
        << out.out();
  }
  EXPECT_FALSE(out.wait(0ms).has_value()) << out.out();
  EXPECT_EQ(out.out().find("could not open the chat window", out.out().rfind("session ended") + 1),
            std::string::npos);
  EXPECT_EQ(out.out().find("X connection to"), std::string::npos) << "Xlib's exit message" << out.out();
}

}  // namespace
