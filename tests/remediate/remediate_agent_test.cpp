// Repairs end to end: the real agent binary, the signaling server of tools/ and a webrtcbin viewer in
// this process on the "remediate" channel. HOME and TMPDIR lie in the test's folder; adb is a fake on
// PATH, the Windows tools do not exist here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remediate/fake_adb.h"
#include "remediate/purge.h"
#include "session/agent_fixture.h"
#include "session/technician.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;

class RemediateAgent : public ::testing::Test {
 protected:
  // Order matters here: the temp folder and the fake tools have to exist before the agent starts,
  // because its environment points at them, and the server has to be listening first because the
  // agent is given its port. A failed ASSERT in SetUp makes gtest skip the test body, so the tests
  // may use server and agent without checking them.
  void SetUp() override {
    ::unsetenv("USERPROFILE");
    fs::create_directories(temp);
    // The last argument is shell code for the fake. In a call such as "adb -s SER1 uninstall
    // com.example.game", $1 is "-s" and $3 is "uninstall", so that call takes three seconds while
    // other adb calls answer at once.
    remediate_test::add_fake_adb(tools, "List of devices attached\nSER1\tdevice\n", "[ \"$1 $3\" = '-s uninstall' ] && /bin/sleep 3\n");
    std::ofstream(tools.path("uninstall.txt")) << "Success\n";
    tools.add_script("pm", "exit 0\n");  // lists no package: the app is gone
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port, std::nullopt,
                                    std::map<std::string, std::optional<std::string>>{
                                        {"TMPDIR", temp.string()},
                                        {"PATH", tools.dir() + ":/usr/bin:/bin"},
                                        {"ANDROID_HOME", std::nullopt},
                                        {"ANDROID_SDK_ROOT", std::nullopt},
                                        {"LOCALAPPDATA", std::nullopt}});
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
  }

  fs::path data_dir() const { return fs::path(agent->home.path()) / ".config/velkarion/velkarion-connect-agent/data"; }

  // Reads the file afresh on each call. Before the agent has written it the stream fails to open,
  // the loop ends at once and the result is empty, so this can be polled while a repair is still
  // running.
  std::vector<Json> audit_lines() const {
    std::vector<Json> out;
    std::ifstream in(data_dir() / "remediation-audit.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Opens a session and returns once the agent has logged that its remediation channel is active.
  // Waiting for the six channels alone would not show that the agent is ready to answer a request.
  std::unique_ptr<Technician> join() {
    auto tech = std::make_unique<Technician>(server->port);
    EXPECT_TRUE(tech->connect(agent->device_id, agent->password)) << tech->socket.out() << agent->child->out();
    EXPECT_EQ(tech->viewer->wait_channels(6, 90).size(), 6u) << agent->child->out();
    EXPECT_TRUE(agent->child->wait_line([](const std::string& l) { return contains(l, "remediation channel active"); },
                                        60s, from))
        << agent->child->out();
    return tech;
  }

  // Sends one message and takes the next one that arrives on the channel as its answer. It
  // therefore suits messages that get a reply; after a message without one it would block for the
  // full 60 s and return nullopt.
  std::optional<Json> send(Technician& tech, const Json& message) {
    EXPECT_TRUE(tech.viewer->send_text("remediate", message.dump()));
    auto reply = tech.viewer->pop_message("remediate", 60s);
    if (!reply) return std::nullopt;
    EXPECT_TRUE(reply->is_string);
    return Json::parse(reply->data);
  }

  // Members are built from top to bottom and destroyed in reverse. tools must stay ahead of temp,
  // whose path is made from it, and the agent is destroyed before the server and before the folder
  // holding its fake programs.
  test_support::FakeTools tools;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  fs::path temp = fs::path(tools.dir()) / "tmp";
  size_t from = 0;
};

TEST_F(RemediateAgent, RepairsAreProposedApprovedExecutedAndAudited) {
  std::ofstream(temp / "one.log") << "1";
  fs::create_directories(temp / "cache");
  std::ofstream(temp / "cache" / "two") << "2";
  auto tech = join();

  auto proposed = send(*tech, {{"t", "request"}, {"id", "c1"}, {"kind", "clear_temp_files"}});
  ASSERT_TRUE(proposed) << agent->child->out();
  EXPECT_EQ((*proposed)["t"], "propose");
  std::vector<std::string> touched;
  for (const auto& t : (*proposed)["plan"]["touches"]) touched.push_back(t["path"]);
  // Folder listings come in no fixed order, so the paths are sorted before the comparison.
  std::sort(touched.begin(), touched.end());
  // A folder in the temp directory counts as one touch: "cache" is listed, the file "two" inside
  // it is not. That also gives the two backups expected below.
  EXPECT_EQ(touched, (std::vector<std::string>{(temp / "cache").string(), (temp / "one.log").string()}));
  auto cleared = send(*tech, {{"t", "approve"}, {"id", "c1"}});
  ASSERT_TRUE(cleared) << agent->child->out();
  EXPECT_EQ((*cleared)["t"], "result");
  EXPECT_EQ((*cleared)["outcome"]["succeeded"], true) << cleared->dump();
  ASSERT_EQ((*cleared)["outcome"]["backups"].size(), 2u) << cleared->dump();
  for (const std::string backup : (*cleared)["outcome"]["backups"]) {
    fs::path p(backup);
    EXPECT_EQ(p.parent_path(), data_dir() / "quarantine");
    EXPECT_TRUE(fs::exists(p)) << backup;
    EXPECT_TRUE(remediate::quarantine_timestamp(p.filename().string())) << backup;
  }
  EXPECT_FALSE(fs::exists(temp / "one.log"));

  pid_t sleeper = ::fork();
  // After fork the child does nothing but exec or _exit, so it never runs gtest code or the
  // parent's destructors.
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "120", nullptr);
    ::_exit(127);
  }
  // Reaped as soon as it ends, so the agent's check does not find a zombie.
  int status = 0;
  std::thread reaper([&] { ::waitpid(sleeper, &status, 0); });
  auto end_plan = send(*tech, {{"t", "request"}, {"id", "e1"}, {"kind", "end_process"}, {"pid", std::to_string(sleeper)},
                               {"name", "sleep"}});
  ASSERT_TRUE(end_plan) << agent->child->out();
  EXPECT_EQ((*end_plan)["t"], "propose") << end_plan->dump();
  auto ended = send(*tech, {{"t", "approve"}, {"id", "e1"}});
  ASSERT_TRUE(ended) << agent->child->out();
  EXPECT_EQ((*ended)["outcome"]["succeeded"], true) << ended->dump();
  // The join must come before status is read, since the reaper thread writes it. WIFSIGNALED then
  // tells a sleep ended by a signal from one that ran out its 120 s or never started (exit code
  // 127).
  reaper.join();
  EXPECT_TRUE(WIFSIGNALED(status));

  // An approved repair that cannot run still gets a result, with succeeded false and the reason in
  // detail. Here ipconfig cannot be found.
  auto dns = send(*tech, {{"t", "request"}, {"id", "d1"}, {"kind", "flush_dns"}});
  ASSERT_TRUE(dns);
  auto dns_result = send(*tech, {{"t", "approve"}, {"id", "d1"}});
  ASSERT_TRUE(dns_result) << agent->child->out();
  EXPECT_EQ((*dns_result)["outcome"]["succeeded"], false);
  const std::string detail = (*dns_result)["outcome"]["detail"];
  EXPECT_TRUE(detail.starts_with("the action failed: running ipconfig: ")) << detail;
  EXPECT_NE(detail.find("not available"), std::string::npos) << detail;

  auto lines = audit_lines();
  // One line per approved repair, in the order they ran: temp files, process, DNS. The failed one
  // is recorded as well.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["action_id"], "disk.clear_temp_files");
  EXPECT_EQ(lines[2]["outcome"]["succeeded"], false);
}

TEST_F(RemediateAgent, AHighRiskRepairNeedsTwoApprovalsAndIsAuditedAfterTheSessionEnds) {
  auto tech = join();
  const Json request = {{"t", "request"}, {"id", "u1"}, {"kind", "android_uninstall_app"}, {"package", "com.example.game"},
                        {"app_label", "Game"}};
  auto proposed = send(*tech, request);
  ASSERT_TRUE(proposed) << agent->child->out();
  EXPECT_EQ((*proposed)["plan"]["risk"], "high");
  // The first approval of a high-risk plan runs nothing; it is answered with a request to confirm.
  auto again = send(*tech, {{"t", "approve"}, {"id", "u1"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["t"], "confirm_again");
  // Sent without waiting for an answer, because the result would come only after the uninstall and
  // the viewer has to be gone by then.
  ASSERT_TRUE(tech->viewer->send_text("remediate", Json{{"t", "approve"}, {"id", "u1"}}.dump()));
  // The fake adb takes 3 s to uninstall; the viewer leaves meanwhile.
  ASSERT_TRUE(agent->child->wait_line([](const std::string& l) { return contains(l, "repair approved; executing"); }, 60s,
                                      from))
      << agent->child->out();
  tech->leave();
  ASSERT_TRUE(agent->child->wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from))
      << agent->child->out();
  // The session ends while adb is still sleeping, so the audit line appears some time later and
  // has to be polled for.
  EXPECT_TRUE(test_support::eventually([&] { return audit_lines().size() == 1; }, 60s)) << agent->child->out();
  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["action_id"], "android.uninstall_app");
  EXPECT_EQ(lines[0]["outcome"]["succeeded"], true) << lines[0].dump();
}

}  // namespace
