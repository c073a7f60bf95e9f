// The chat window in real sessions: the agent on Xvfb, the signaling server of tools/ and the viewer
// page in headless Chromium; the person types through another X client (xdotool).
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "session/agent_fixture.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>

namespace {

std::string run_out(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// The chat windows on the display, oldest first (X hands out ids in increasing order per client).
std::vector<std::string> chat_windows() {
  std::vector<std::string> ids;
  std::string out = run_out("xdotool search --name 'Support Chat$' 2>/dev/null");
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) ids.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return std::stoul(a) < std::stoul(b); });
  return ids;
}

bool wait_for_windows(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (chat_windows().size() >= count) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void type_into(const std::string& window, const std::string& text) {
  run_out("xdotool windowfocus --sync " + window + " mousemove --window " + window + " 120 427 click 1");
  run_out("xdotool type --delay 20 '" + text + "'");
  run_out("xdotool key Return");
}

struct Viewer {
  std::unique_ptr<ChildProcess> child;
  std::size_t next_line = 0;

  Json command(const Json& cmd, std::chrono::milliseconds timeout = 60s) {
    child->write_line(cmd.dump());
    auto line = child->wait_line([](const std::string& l) { return contains(l, "\"event\":\"reply\""); }, timeout,
                                 next_line);
    if (!line) return Json{{"missing", true}};
    next_line = line->first + 1;
    return Json::parse(line->second);
  }
  std::vector<std::string> chat_texts() {
    std::vector<std::string> out;
    const Json reply = command({{"cmd", "messages"}, {"label", "chat"}});
    for (const auto& m : reply["messages"])
      if (m.contains("text")) out.push_back(m["text"]);
    return out;
  }
};

std::unique_ptr<ChildProcess> start_viewer(int port, const Agent& agent, const std::string& tmp) {
  return std::make_unique<ChildProcess>(
      NODE_EXECUTABLE,
      std::vector<std::string>{TOOLS_DIR "/viewer/drive.mjs", "--port", std::to_string(port), "--device",
                               agent.device_id, "--password", agent.password, "--name", "Ann Technician",
                               "--timeout", "90", "--until", "channel:chat", "--interactive"},
      test_support::ProcessOptions{.env = {{"TMPDIR", tmp}}});
}

TEST(ChatSessionChromium, WindowsOutliveTheirSessionsAndClosingOneEndsTheAgent) {
  std::string error;
  auto xvfb = test_support::Xvfb::start("1024x768x24", &error);
  ASSERT_TRUE(xvfb) << error;
  test_support::ScopedDisplay display(xvfb->display());
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port, xvfb->display());
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  test_support::TempDir profile_tmp;

  Viewer first;
  first.child = start_viewer(server.port, agent, profile_tmp.path());
  ASSERT_TRUE(wait_for_windows(1)) << agent.child->out();
  const std::string first_window = chat_windows()[0];
  // What the person types reaches the viewer on "chat", trimmed; the page may still be loading at
  // first, so the person types until a line arrives.
  std::vector<std::string> texts;
  for (int attempt = 0; attempt < 15 && texts.empty(); ++attempt) {
    type_into(first_window, "  hello tech  ");
    for (int i = 0; i < 30 && texts.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      texts = first.chat_texts();
    }
  }
  ASSERT_FALSE(texts.empty()) << agent.child->out();
  EXPECT_EQ(texts.back(), "hello tech");
  first.command({{"cmd", "leave"}});
  first.command({{"cmd", "quit"}});
  first.child->stop();

  // A second session opens a second window; the first stays, and typing there fails to send.
  Viewer second;
  second.child = start_viewer(server.port, agent, profile_tmp.path());
  ASSERT_TRUE(wait_for_windows(2)) << agent.child->out();
  EXPECT_EQ(chat_windows()[0], first_window);
  const std::string second_window = chat_windows()[1];
  std::size_t warned_from = agent.child->out().size();
  type_into(first_window, "into the old one");
  EXPECT_TRUE(agent.child->wait_for("failed to send a chat message", 60s, warned_from)) << agent.child->out();
  EXPECT_TRUE(second.chat_texts().empty());

  // Closing a window (the window manager's WM_DELETE_WINDOW) ends the agent with 0 at once: no
  // session is closed towards the server.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(first_window);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  auto code = agent.child->wait(60s);
  EXPECT_EQ(code, 0) << agent.child->out();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(contains(server.child.out(), "session closed by device")) << server.child.out();
  second.command({{"cmd", "quit"}});
  second.child->stop();
}

TEST(ChatSessionChromium, WithoutADisplayTheSessionGoesOnWithoutAWindow) {
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port);
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  test_support::TempDir profile_tmp;
  Viewer viewer;
  viewer.child = start_viewer(server.port, agent, profile_tmp.path());
  auto line = agent.child->wait_line(
      [](const std::string& l) { return contains(l, "could not open the chat window"); }, 90s);
  ASSERT_TRUE(line) << agent.child->out();
  EXPECT_TRUE(contains(line->second, "creating the chat window: ")) << line->second;
  Json met = viewer.command({{"cmd", "until"}, {"cond", "channel:chat"}, {"timeout", 60}});
  EXPECT_EQ(met["ok"], true) << met;
  viewer.command({{"cmd", "quit"}});
  viewer.child->stop();
  agent.child->stop();
}

}  // namespace
