// The real agent as a session worker on a private Xvfb against the signaling server of tools/: its
// credentials window, "--show-id" from another process, the toast and banner of a viewer's session
// (a webrtcbin viewer in this process), and a restart after the worker was killed.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <regex>

#include "credentials_window/credentials_window.h"
#include "session/technician.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb.h"
#include "x_person.h"

namespace {

using test_support::ChildProcess;
using test_support::ProcessOptions;

class NoticesAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb = test_support::Xvfb::start("1280x800x24", &error);
    ASSERT_NE(xvfb, nullptr) << error;
    display = std::make_unique<test_support::ScopedDisplay>(xvfb->display());
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    person = std::make_unique<Person>();
  }
  void TearDown() override {
    agent.reset();
    server.reset();
    person.reset();
  }

  ProcessOptions env(bool with_display = true) {
    return ProcessOptions{.env = {{"VELKARION_SERVER", "ws://127.0.0.1:" + std::to_string(server->port) + "/ws"},
                                  {"HOME", home.path()},
                                  {"ProgramData", home.path()},
                                  {"XDG_RUNTIME_DIR", home.path()},  // the show-id socket's folder
                                  {"XDG_CONFIG_HOME", std::nullopt},
                                  {"XDG_DATA_HOME", std::nullopt},
                                  {"DISPLAY", with_display ? std::optional(xvfb->display()) : std::nullopt},
                                  {"NO_COLOR", "1"},
                                  {"VELKARION_LOG", "velkarion_connect_agent=debug"}},
                          .merge_stderr = true};
  }
  // Starts the agent and waits until it is online; fills the device id and password.
  void start_agent(bool worker) {
    std::vector<std::string> args;
    if (worker) args.push_back("--session-worker");
    agent = std::make_unique<ChildProcess>(VCA_AGENT_BINARY, args, env());
    ASSERT_TRUE(agent->wait_for("Waiting for a connection.", 60s)) << agent->out();
    std::smatch m;
    std::string out = agent->out();
    device_id.clear();
    if (std::regex_search(out, m, std::regex("Device ID\\s+(\\d{3}) (\\d{3}) (\\d{3})")))
      device_id = std::string(m[1]) + std::string(m[2]) + std::string(m[3]);
    if (std::regex_search(out, m, std::regex("Password\\s+(\\S+)"))) password = m[1];
    ASSERT_EQ(device_id.size(), 9u) << out;
  }
  std::string worker_log() {
    std::ifstream in(home.path() + "/Velkarion AI Dunmarle/logs/worker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  test_support::ProcessResult show_id() {
    return test_support::run_process(VCA_AGENT_BINARY, {"--show-id"}, env(/*with_display=*/false));
  }

  test_support::TempDir home;
  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<test_support::ScopedDisplay> display;
  std::unique_ptr<Server> server;
  std::unique_ptr<Person> person;
  std::unique_ptr<ChildProcess> agent;
  std::string device_id, password;
};

constexpr const char* kCredentials = "VelkarionCredentialsWindow";

TEST_F(NoticesAgent, WorkerOpensItsWindowOnceAndShowIdOpensMoreAlsoAfterAKill) {
  start_agent(/*worker=*/true);
  auto first = person->wait_for_windows(kCredentials, 1);
  ASSERT_EQ(first.size(), 1u) << agent->out();

  auto asked = show_id();
  EXPECT_EQ(asked.exit_code, 0) << asked.out << asked.err;
  auto both = person->wait_for_windows(kCredentials, 2);
  ASSERT_EQ(both.size(), 2u);
  Window second = both[0] == first[0] ? both[1] : both[0];
  Geometry g = xwininfo(second);
  const auto copy = credentials_window::layout(g.width)[static_cast<std::size_t>(credentials_window::Control::CopyDeviceId)];
  person->click(g.x + copy.x + copy.width / 2, g.y + copy.y + copy.height / 2);
  const std::string shown = device_id.substr(0, 3) + " " + device_id.substr(3, 3) + " " + device_id.substr(6, 3);
  EXPECT_TRUE(test_support::eventually([&] { return clipboard_text() == shown; }, kPatience)) << clipboard_text();

  // The supervisor ends a worker with SIGKILL: its socket file stays behind, and the next worker
  // must still be reachable.
  agent->send_signal(SIGKILL);
  agent->wait(20s);
  agent.reset();
  ASSERT_TRUE(person->wait_for_windows(kCredentials, 0).empty());
  start_agent(/*worker=*/true);
  ASSERT_EQ(person->wait_for_windows(kCredentials, 1).size(), 1u) << agent->out();
  asked = show_id();
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_EQ(person->wait_for_windows(kCredentials, 2).size(), 2u) << agent->out();

  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait(30s), 0) << agent->out() << worker_log();
}

TEST_F(NoticesAgent, ASessionShowsToastAndBannerAndOnlyTheBannerGoesWithTheViewer) {
  start_agent(/*worker=*/true);
  // The toast was not up yet when the last look that missed it began (or before the viewer came):
  // its time is counted from there, so a test that sees the toast late does not shorten its stay.
  auto toast_not_before = std::chrono::steady_clock::now();
  {
    Technician tech(server->port);
    ASSERT_TRUE(tech.connect(device_id, password)) << tech.socket.out() << agent->out();
    std::vector<Window> toast;
    test_support::eventually(
        [&] {
          auto looked = std::chrono::steady_clock::now();
          if ((toast = person->windows_of_class("VelkarionToast")).empty()) toast_not_before = looked;
          return toast.size() == 1;
        },
        kPatience);
    ASSERT_EQ(toast.size(), 1u) << agent->out();
    auto banner = person->wait_for_windows("VelkarionShareBanner", 1);
    ASSERT_EQ(banner.size(), 1u) << agent->out();
    Geometry g = xwininfo(banner[0]);
    EXPECT_EQ(g.x, 480);
    EXPECT_EQ(g.width, 320);
    std::this_thread::sleep_for(3s);  // a short session
  }
  // The viewer left: the banner goes, the toast stays until its nine seconds are over.
  EXPECT_TRUE(person->wait_for_windows("VelkarionShareBanner", 0).empty()) << agent->out();
  if (std::chrono::steady_clock::now() - toast_not_before < 8s) {
    EXPECT_EQ(person->windows_of_class("VelkarionToast").size(), 1u) << "the toast outlives a short session";
  }
  EXPECT_TRUE(person->wait_for_windows("VelkarionToast", 0).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - toast_not_before, 8s);
}

TEST_F(NoticesAgent, AConsoleAgentShowsNoNotices) {
  start_agent(/*worker=*/false);
  Technician tech(server->port);
  ASSERT_TRUE(tech.connect(device_id, password)) << tech.socket.out() << agent->out();
  ASSERT_TRUE(agent->wait_for("media connected", 60s)) << agent->out();
  for (const char* cls : {kCredentials, "VelkarionToast", "VelkarionShareBanner"})
    EXPECT_TRUE(person->windows_of_class(cls).empty()) << cls;
  EXPECT_FALSE(test_support::eventually([&] { return !person->windows_titled("Velkarion AI Dunmarle").empty(); }, 2s));
}

TEST_F(NoticesAgent, ShowIdWithoutAWorkerShowsTheUnreachableBoxAndEndsOnceItIsDismissed) {
  ChildProcess client(VCA_AGENT_BINARY, {"--show-id"}, env());
  std::vector<Window> boxes;
  ASSERT_TRUE(test_support::eventually(
      [&] { return (boxes = person->windows_titled("Velkarion AI Dunmarle")).size() == 1; }, kPatience));
  EXPECT_FALSE(client.wait(500ms).has_value()) << "the command waits for its box";
  test_support::ask_window_to_close(boxes[0], person->dpy());
  EXPECT_EQ(client.wait(kPatience), 0);
}

}  // namespace
