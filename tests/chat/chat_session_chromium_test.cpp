// The chat window in real sessions: the agent on Xvfb, the signaling server of tools/ and the viewer
// page in headless Chromium; the person types through another X client (xdotool).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "session/agent_fixture.h"
#include "support/eventually.h"
#include "support/x_key_trail.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>

namespace {

using test_support::shell_output;

// From a viewer's start to its session's chat window: a browser starting, the session and the
// window's web view, on a loaded machine; within the suite's limit on one test.
constexpr auto kSessionPatience = 180s;

// The chat windows on the display, oldest first (X hands out ids in increasing order per client).
std::vector<std::string> chat_windows() {
  std::vector<std::string> ids;
  std::string out = shell_output("xdotool search --name 'Support Chat$' 2>/dev/null");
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

// The chat windows once at least `count` are listed, as that one listing saw them (empty when they
// did not come within the limit). A second search moments later once came back empty and the test
// read past the end of its list: the listing that was waited for is the one to use.
std::vector<std::string> wait_for_windows(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ids = chat_windows(); ids.size() >= count) return ids;
    std::this_thread::sleep_for(200ms);
  }
  return {};
}

void type_into(const std::string& window, const std::string& text) {
  shell_output("xdotool windowfocus --sync " + window + " mousemove --window " + window + " 120 427 click 1");
  shell_output("xdotool type --delay 20 '" + text + "'");
  shell_output("xdotool key Return");
}

// The texts that reached the viewer on "chat", oldest first.
struct Viewer : InteractiveViewer {
  std::vector<std::string> chat_texts() {
    std::vector<std::string> out;
    // A reply without the list (an error, none in time) is no texts: operator[] on a const Json
    // with a missing key is undefined.
    const Json reply = command({{"cmd", "messages"}, {"label", "chat"}});
    for (const auto& m : reply.value("messages", Json::array()))
      if (m.is_object() && m.value("text", Json()).is_string()) out.push_back(m["text"]);
    return out;
  }
};

std::unique_ptr<ChildProcess> start_viewer(int port, const Agent& agent, const std::string& tmp) {
  return std::make_unique<ChildProcess>(
      NODE_EXECUTABLE,
      std::vector<std::string>{TOOLS_DIR "/viewer/drive.mjs", "--port", std::to_string(port), "--device",
                               agent.device_id, "--password", agent.password, "--name", "Ann Technician",
                               "--timeout", std::to_string(kSessionPatience.count()), "--until", "channel:chat",
                               "--interactive"},
      test_support::ProcessOptions{.env = {{"TMPDIR", tmp}}});
}

// The agent on its own Xvfb display with the signaling server; the viewers' browser profiles go under
// profile_tmp. Where the keys went on the display is told when a test fails. Members end in reverse
// order: the agent before the trail, the trail before its display.
class ChatSessionOnADisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb = test_support::Xvfb::start("1024x768x24", &error);
    ASSERT_TRUE(xvfb) << error;
    display = std::make_unique<test_support::ScopedDisplay>(xvfb->display());
    keys = test_support::XKeyTrail::start(xvfb->display(), &error);
    ASSERT_TRUE(keys) << error;
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port, xvfb->display());
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
  }
  void TearDown() override {
    if (HasFailure() && keys) std::cout << keys->told() << "the agent is pid " << (agent ? agent->child->pid() : 0) << "\n";
  }
  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<test_support::ScopedDisplay> display;
  std::unique_ptr<test_support::XKeyTrail> keys;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  test_support::TempDir profile_tmp;
};

TEST_F(ChatSessionOnADisplay, WindowsOutliveTheirSessionsAndClosingOneEndsTheAgent) {
  Viewer first;
  first.child = start_viewer(server->port, *agent, profile_tmp.path());
  const auto first_windows = wait_for_windows(1);
  ASSERT_FALSE(first_windows.empty()) << agent->child->out();
  const std::string first_window = first_windows[0];
  // What the person types reaches the viewer on "chat", trimmed. The page may still be loading, or
  // its field not yet focused, and keys typed meanwhile are lost (some of a line's first ones too): the
  // person types a probe until one arrives, and only then the line that is checked.
  std::vector<std::string> texts;
  for (int attempt = 0; attempt < 15 && texts.empty(); ++attempt) {
    type_into(first_window, "probe");
    for (int i = 0; i < 30 && texts.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      texts = first.chat_texts();
    }
  }
  ASSERT_FALSE(texts.empty()) << agent->child->out();
  type_into(first_window, "  hello tech  ");
  const auto said = [&] { return !texts.empty() && texts.back() == "hello tech"; };
  for (int i = 0; i < 100 && !said(); ++i) {
    std::this_thread::sleep_for(100ms);
    texts = first.chat_texts();
  }
  EXPECT_TRUE(said()) << "texts: " << (texts.empty() ? "none" : texts.back()) << "\n" << agent->child->out();
  // Kept for a session found closed by the device: the page's log tells how its connection went.
  const Json first_state = first.command({{"cmd", "state"}});
  first.command({{"cmd", "leave"}});
  first.command({{"cmd", "quit"}});
  first.child->stop();

  // A second session opens a second window; the first stays, and typing there fails to send.
  Viewer second;
  second.child = start_viewer(server->port, *agent, profile_tmp.path());
  const auto both_windows = wait_for_windows(2);
  ASSERT_EQ(both_windows.size(), 2u) << agent->child->out();
  EXPECT_EQ(both_windows[0], first_window);
  const std::string second_window = both_windows[1];
  std::size_t warned_from = agent->child->out().size();
  type_into(first_window, "into the old one");
  EXPECT_TRUE(agent->child->wait_for("failed to send a chat message", 60s, warned_from)) << agent->child->out();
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
  auto code = agent->child->wait(60s);
  EXPECT_EQ(code, 0) << agent->child->out();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(contains(server->child.out(), "session closed by device"))
      << server->child.out() << "\n" << session_end_lines(*agent->child) << "\nthe first viewer: " << first_state;
  second.command({{"cmd", "quit"}});
  second.child->stop();
}

// How another X client reaches the page's controls. The timeline's rows move (the agent adds system
// lines, network notices among them, whenever they happen, and the timeline scrolls), so the run
// buttons are reached by the keyboard from the message field: Shift+Tab from there visits the enabled
// run buttons from the last row up, then End. A pressed button is disabled (and skipped) until the
// agent acknowledges it. The web engine keeps mouse and key events in queues of their own, so on a
// busy machine keys pressed after a click can reach the page before it: the focus is known to be in
// the field only once a line typed there has reached the viewer, and only then do the keys follow.
// The End button and the overlay's "Yes, end it" lie where fixed pixel sizes put them in the 460 x 560
// window: End 14 + 15 px from the right edge, 10 + 15 px from the top; the centred 300 px box's
// button covers x 234 to 361 and, whether its question takes one, two or three lines, y 298 to 315.
// A click at either spot with the overlay in the other state hits nothing that acts.
constexpr int kEndX = 431, kEndY = 25;
constexpr int kConfirmEndX = 300, kConfirmEndY = 305;

void click_at(const std::string& window, int x, int y) {
  shell_output("xdotool windowfocus --sync " + window + " mousemove --window " + window + " " + std::to_string(x) +
               " " + std::to_string(y) + " click 1");
}

// The mapped Yes/No dialogs of proposed commands: their X ids.
std::vector<std::string> run_command_dialogs() {
  std::vector<std::string> ids;
  std::string out = shell_output("xdotool search --onlyvisible --name 'Run Command[?]$' 2>/dev/null");
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) ids.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return ids;
}

std::vector<Json> command_log(const std::filesystem::path& file) {
  std::vector<Json> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) entries.push_back(Json::parse(line, nullptr, false));
  return entries;
}

// Every top-level window on the display with its maker's pid and name.
std::string windows_on_display() {
  return shell_output(
      "for w in $(xdotool search --name '' 2>/dev/null); do echo \"  $w pid $(xdotool getwindowpid $w 2>/dev/null)"
      " $(xdotool getwindowname $w 2>/dev/null)\"; done");
}

// What the test did and saw of the confirmations, told with the log's entries whenever a count is
// wrong: a press counted twice or a dialog answered twice shows only there; where each key went, the
// fixture's key trail tells.
struct CommandTrail {
  std::filesystem::path log_file;
  int agent_pid = 0;
  std::vector<std::string> events;

  void note(std::string event) { events.push_back(std::move(event)); }
  std::string told() const {
    std::string out = "chat_commands.log:\n";
    for (const auto& entry : command_log(log_file)) out += "  " + entry.dump() + "\n";
    out += "the confirmations as the test saw them (the agent is pid " + std::to_string(agent_pid) + "):\n";
    for (const auto& event : events) out += "  " + event + "\n";
    out += "dialogs mapped now:";
    for (const auto& id : run_command_dialogs()) out += " " + id;
    return out + "\nwindows on the display now:\n" + windows_on_display();
  }
};

// Types a line of its own into the message field until it reaches the viewer as typed; whether it did.
// The line has no space: should its keys reach a focused button before the click reaches the field,
// letters press nothing (a space would).
bool focus_message_field(const std::string& window, Viewer& viewer) {
  static int lines = 0;
  return test_support::eventually(
      [&] {
        const std::string line = "at-the-field-" + std::to_string(++lines);
        type_into(window, line);
        return test_support::eventually(
            [&] {
              const auto texts = viewer.chat_texts();
              return !texts.empty() && texts.back() == line;
            },
            10s, 100ms);
      },
      90s, 0ms);
}

// Presses the run button `back` Shift+Tabs up from the message field, once, and waits for its dialog;
// the dialog's id, or empty when none (or more than one) opened. The keys go out only while no dialog
// exists and the focus is proven in the window's message field: a dialog that is up or still coming
// takes them (a Return on its default button answers it), and a press repeated while the first one's
// dialog is on its way queues a second confirmation. So a press is never repeated: its dialog is
// waited for up to the suite's limit.
std::string press_run_button(const std::string& window, Viewer& viewer, int back, CommandTrail& trail) {
  const std::string which = "the run button " + std::to_string(back) + " up";
  const auto no_dialog = [] { return run_command_dialogs().empty(); };
  if (!test_support::eventually(no_dialog, kSessionPatience, 200ms)) {
    trail.note("before pressing " + which + ": a dialog stayed");
    return {};
  }
  const bool focused = test_support::eventually(
      [&] {
        // The typed line proves the page's focus in the field; the server's focus must still be on
        // the window, and no dialog may have come meanwhile.
        return focus_message_field(window, viewer) && no_dialog() &&
               shell_output("xdotool getwindowfocus 2>/dev/null") == window + "\n";
      },
      kSessionPatience, 0ms);
  if (!focused) {
    trail.note("before pressing " + which + ": the focus was never proven in the message field");
    return {};
  }
  // Nothing follows the Return: the pressed button is disabled at once, which may take the page's focus
  // back to the start of the page, and keys sent after it (Tabs to go back to the field, say) would
  // then walk to another row's run button, where the next line's Space or Return presses it and
  // answers the dialog that opens. The focus goes back to the field by a click once the dialog is
  // answered (answer_dialog).
  std::string keys;
  for (int i = 0; i < back; ++i) keys += " shift+Tab";
  keys += " Return";
  trail.note("keys" + keys + " for " + which);
  shell_output("xdotool key" + keys);
  std::vector<std::string> dialogs;
  test_support::eventually(
      [&] {
        dialogs = run_command_dialogs();
        return !dialogs.empty();
      },
      kSessionPatience, 100ms);
  std::string seen;
  for (const auto& id : dialogs) seen += " " + id;
  trail.note("pressed " + which + ", then dialogs:" + (seen.empty() ? std::string(" none") : seen));
  return dialogs.size() == 1 ? dialogs[0] : std::string();
}

// Answers the dialog with `key` (alt+y or alt+n), then, once it has gone, clicks the message field:
// the page's focus leaves the pressed button before the acknowledgement enables it again, so no key of
// a later line can press it, whichever of the page's queues delivers first.
void answer_dialog(const std::string& window, const std::string& dialog, const std::string& key, CommandTrail& trail) {
  shell_output("xdotool windowfocus --sync " + dialog + " key " + key);
  trail.note("answered " + dialog + " with " + key);
  if (!test_support::eventually([] { return run_command_dialogs().empty(); }, kSessionPatience, 100ms))
    trail.note("the dialog stayed after its answer");
  click_at(window, 120, 427);
}

bool viewer_got(Viewer& viewer, const std::string& needle) {
  for (const auto& text : viewer.chat_texts())
    if (contains(text, needle)) return true;
  return false;
}

TEST_F(ChatSessionOnADisplay, AViewersCommandRunsOnlyWhenThePersonSaysYesAndEndSessionKeepsTheWindow) {
  const auto log_file =
      std::filesystem::path(agent->home.path()) / "Velkarion AI Dunmarle" / "logs" / "chat_commands.log";
  Viewer viewer;
  viewer.child = start_viewer(server->port, *agent, profile_tmp.path());
  const auto windows = wait_for_windows(1);
  ASSERT_FALSE(windows.empty()) << agent->child->out();
  const std::string window = windows[0];

  // Two proposals; what the channel carries before the window is ready waits for it.
  for (const char* text : {"!run echo vca-refused-marker", "!run echo vca-run-marker"})
    ASSERT_EQ(viewer.command({{"cmd", "send"}, {"label", "chat"}, {"data", text}})["ok"], true);
  // Both are on their way to the page when the agent has logged them; once what the person types
  // reaches the viewer, the page is up and takes keys whole.
  const auto received = [](const std::string& l) { return contains(l, "chat message received"); };
  auto first = agent->child->wait_line(received, 60s);
  ASSERT_TRUE(first) << agent->child->out();
  ASSERT_TRUE(agent->child->wait_line(received, 60s, first->first + 1)) << agent->child->out();
  ASSERT_TRUE(test_support::eventually(
      [&] {
        type_into(window, "ready");
        return test_support::eventually([&] { return viewer_got(viewer, "ready"); }, 3s, 100ms);
      },
      90s, 0ms))
      << agent->child->out();

  // No (the first row, above the second's enabled button): one entry with allowed false.
  CommandTrail trail{log_file, agent->child->pid(), {}};
  std::string dialog = press_run_button(window, viewer, 2, trail);
  ASSERT_FALSE(dialog.empty()) << trail.told() << agent->child->out();
  const std::string title = shell_output("xprop -id " + dialog + " _NET_WM_NAME");
  EXPECT_NE(title.find("= \"Velkarion AI Dunmarle — Run Command?\""), std::string::npos) << title;
  answer_dialog(window, dialog, "alt+n", trail);
  ASSERT_TRUE(test_support::eventually([&] { return !command_log(log_file).empty(); }, 60s, 100ms))
      << trail.told() << agent->child->out();
  auto entries = command_log(log_file);
  ASSERT_EQ(entries.size(), 1u) << trail.told() << agent->child->out();
  EXPECT_EQ(entries[0]["allowed"], false) << entries[0];
  EXPECT_EQ(entries[0]["command"], "echo vca-refused-marker") << entries[0];
  EXPECT_EQ(entries[0]["detail"], "refused by the person at this machine") << entries[0];

  // Yes (the second row, the last): one more entry holding the output.
  dialog = press_run_button(window, viewer, 1, trail);
  ASSERT_FALSE(dialog.empty()) << trail.told() << agent->child->out();
  answer_dialog(window, dialog, "alt+y", trail);
  ASSERT_TRUE(test_support::eventually([&] { return command_log(log_file).size() >= 2; }, 60s, 100ms))
      << trail.told() << agent->child->out();
  entries = command_log(log_file);
  ASSERT_EQ(entries.size(), 2u) << trail.told() << agent->child->out();
  EXPECT_EQ(entries[1]["allowed"], true) << entries[1];
  EXPECT_EQ(entries[1]["command"], "echo vca-run-marker") << entries[1];
  EXPECT_EQ(entries[1]["detail"], "vca-run-marker") << entries[1];

  // Neither the commands nor their output reach the viewer, however long it waits; no press was
  // counted twice.
  EXPECT_FALSE(test_support::eventually(
      [&] {
        return viewer_got(viewer, "vca-run-marker") || viewer_got(viewer, "vca-refused-marker") ||
               command_log(log_file).size() != 2;
      },
      5s, 250ms))
      << viewer.command({{"cmd", "messages"}, {"label", "chat"}}) << "\n"
      << trail.told();
  // All of that happened within the session.
  const Json during = viewer.command({{"cmd", "state"}});
  EXPECT_EQ(during["state"]["phase"], "accepted") << during << "\n" << session_end_lines(*agent->child);

  // End Session and its confirmation on the page: the viewer hears who ended it; the window stays.
  Json closed;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    click_at(window, kEndX, kEndY);
    std::this_thread::sleep_for(500ms);
    click_at(window, kConfirmEndX, kConfirmEndY);
    closed = viewer.command({{"cmd", "until"}, {"cond", "phase:closed"}, {"timeout", 5}});
    if (closed["ok"] == true) break;
  }
  ASSERT_EQ(closed["ok"], true) << closed << agent->child->out();
  EXPECT_EQ(closed["state"]["close_reason"], "ended by the person being helped") << closed;
  EXPECT_FALSE(test_support::eventually(
      [&] {
        return agent->child->wait(0ms).has_value() ||
               shell_output("xwininfo -id " + window + " 2>&1").find("Map State: IsViewable") == std::string::npos;
      },
      3s, 250ms))
      << agent->child->out();

  viewer.command({{"cmd", "quit"}});
  viewer.child->stop();
  agent->child->stop();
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
      [](const std::string& l) { return contains(l, "could not open the chat window"); }, kSessionPatience);
  ASSERT_TRUE(line) << agent.child->out();
  EXPECT_TRUE(contains(line->second, "creating the chat window: ")) << line->second;
  Json met = viewer.command({{"cmd", "until"}, {"cond", "channel:chat"}, {"timeout", 60}});
  EXPECT_EQ(met["ok"], true) << met;
  viewer.command({{"cmd", "quit"}});
  viewer.child->stop();
  agent.child->stop();
}

}  // namespace
