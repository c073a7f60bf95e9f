// The real agent binary against the local signaling server of tools/, with viewers that speak the
// server's viewer protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/process.h"
#include "support/signaling_server.h"

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ProcessOptions;
using test_support::run_process;

namespace {

const std::string kAgent = VCA_AGENT_BINARY;
const std::string kTools = VCA_TOOLS_DIR;
// From being told to end (the agent by Ctrl-C, a viewer by the end of its input) to its exit: a few
// seconds on a quiet machine, many more on a loaded one.
constexpr auto kExitPatience = 60s;

struct Viewer {
  int exit_code;
  std::string out;
};

Viewer ask_for_session(int port, const std::string& device, const std::string& password,
                       const std::string& name = "Technician") {
  auto r = run_process("/usr/bin/env", {"node", kTools + "/viewer-client.mjs", "--port", std::to_string(port),
                                        "--device", device, "--password", password, "--name", name, "--until",
                                        "accepted", "--timeout", "30"},
                       {.timeout = 60s});
  return {r.exit_code, r.out};
}

// A TCP listener on 127.0.0.1 that accepts connections and never answers on them, as a half-open
// proxy or a captive portal does. Remembers when it accepted the first one.
class SilentListener {
 public:
  SilentListener() {
    // Not inherited by the agent started later: a copy there would keep the port taken.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("the silent listener could not listen");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        held_.push_back(c);
        if (!first_) first_ = std::chrono::steady_clock::now();
        accepted_ = static_cast<int>(held_.size());
      }
    });
  }
  ~SilentListener() { close(); }
  // Stops listening and drops what it holds, freeing the port.
  void close() {
    if (fd_ < 0) return;
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // When the first connection was accepted; read after accepted() > 0.
  std::chrono::steady_clock::time_point first_accepted() const { return *first_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::optional<std::chrono::steady_clock::time_point> first_;
  std::thread thread_;
};

// The Node server of misbehaving_signaling_server.mjs: it completes the agent's upgrade, then fails it
// as `mode` says; its standard output tells of each connection and introduction.
class MisbehavingServer {
 public:
  explicit MisbehavingServer(std::vector<std::string> mode)
      : process_("node", with_script(std::move(mode)), options()) {
    if (!process_.wait_for("\n", 20s)) throw std::runtime_error("the misbehaving server did not start");
    std::smatch m;
    std::string out = process_.out();
    if (!std::regex_search(out, m, std::regex("listening 127\\.0\\.0\\.1:(\\d+)")))
      throw std::runtime_error("the misbehaving server printed no port: " + out);
    port_ = std::stoi(m[1]);
  }
  int port() const { return port_; }
  bool wait_for(std::string_view line, std::chrono::milliseconds timeout) {
    return process_.wait_for(line, timeout).has_value();
  }
  std::string out() const { return process_.out(); }

 private:
  static ProcessOptions options() {
    ProcessOptions o;
    o.env["TOOLS_DIR"] = kTools;
    return o;
  }
  static std::vector<std::string> with_script(std::vector<std::string> mode) {
    mode.insert(mode.begin(), VCA_MISBEHAVING_SERVER);
    return mode;
  }
  ChildProcess process_;
  int port_ = 0;
};

// Bytes that a terminal or editor would take as a control: C0 but the line end, DEL, C1 (as UTF-8),
// ESC, and the separators and direction controls.
std::optional<size_t> first_control(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return i;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return i;
    // The line and paragraph separators and the bidirectional controls (U+061C, U+200E, U+200F,
    // U+202A to U+202E, U+2066 to U+2069).
    if (b == 0xD8 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x9C) return i;
    if (b == 0xE2 && i + 2 < text.size()) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]), c2 = static_cast<unsigned char>(text[i + 2]);
      if (c1 == 0x80 && (c2 == 0x8E || c2 == 0x8F || (c2 >= 0xA8 && c2 <= 0xAE))) return i;
      if (c1 == 0x81 && c2 >= 0xA6 && c2 <= 0xA9) return i;
    }
  }
  return std::nullopt;
}

class AgentAgainstServer : public ::testing::Test {
 protected:
  ProcessOptions agent_env() {
    ProcessOptions o;
    o.env = {{"HOME", home.path()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_DATA_HOME", std::nullopt},
             {"ProgramData", home.path()},
             {"NO_COLOR", "1"},
             {"VELKARION_LOG", std::nullopt},
             {"VELKARION_DEVICE_NAME", "IT-PC"},
             {"DISPLAY", std::nullopt}};
    if (server) o.env["VELKARION_SERVER"] = "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws";
    return o;
  }

  // `--set-password` from another process, the password typed on its standard input.
  test_support::ProcessResult set_unattended_password(const std::string& typed) {
    auto o = agent_env();
    o.stdin_data = typed + "\n";
    return run_process(kAgent, {"--set-password"}, o);
  }

  // Starts the agent and waits for its first announcement; fills device id and password.
  std::unique_ptr<ChildProcess> start_agent() {
    auto agent = std::make_unique<ChildProcess>(kAgent, std::vector<std::string>{}, agent_env());
    agent->dump_stacks_on_failure();
    EXPECT_TRUE(agent->wait_for("Waiting for a connection.", 30s)) << agent->out() << agent->err();
    std::smatch m;
    std::string out = agent->out();
    if (std::regex_search(out, m, std::regex("Device ID     (\\d{3}) (\\d{3}) (\\d{3})")))
      device_id = std::string(m[1]) + std::string(m[2]) + std::string(m[3]);
    if (std::regex_search(out, m, std::regex("Password      ([a-z0-9]{6}) "))) password = m[1];
    return agent;
  }

  test_support::TempDir home;
  std::string state_file = home.path() + "/signaling-state.json";
  std::optional<test_support::SignalingServer> server;
  std::string device_id, password;
};

}  // namespace

TEST_F(AgentAgainstServer, RegistersAnnouncesAndSaysHelloAfterAServerRestart) {
  server.emplace(kTools, state_file);
  auto agent = start_agent();
  ASSERT_EQ(device_id.size(), 9u) << agent->out();
  ASSERT_EQ(password.size(), 6u);
  EXPECT_TRUE(server->wait_log("device registered")) << server->log();
  auto creds = home.path() + "/.config/velkarion/velkarion-connect-agent/config/credentials.json";
  ASSERT_TRUE(std::filesystem::exists(creds));
  EXPECT_EQ(std::filesystem::status(creds).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  int port = server->port();
  server->stop();
  server.reset();
  server.emplace(kTools, state_file, port);
  // The reconnect says hello with the stored credentials and announces the same device again.
  size_t first = agent->out().find("Waiting for a connection.");
  ASSERT_TRUE(agent->wait_for("Waiting for a connection.", 40s, first + 1)) << agent->err();
  EXPECT_TRUE(server->wait_log("device hello")) << server->log();
  EXPECT_EQ(server->log().find("device registered"), std::string::npos);
  EXPECT_NE(agent->out().find("WARN velkarion_connect_agent: signaling lost; reconnecting"), std::string::npos);

  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait(kExitPatience), 0);
  EXPECT_NE(agent->out().find("INFO velkarion_connect_agent: shutting down"), std::string::npos);
}

TEST_F(AgentAgainstServer, AServerThatNeverAnswersIsGivenUpAfterFifteenSecondsAndAWorkingOneIsJoined) {
  SilentListener silent;
  auto env = agent_env();
  env.env["VELKARION_SERVER"] = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws";
  ChildProcess agent(kAgent, {}, env);
  ASSERT_TRUE(test_support::eventually([&] { return silent.accepted() > 0; }, 60s)) << agent.out();
  const std::string failure =
      "WARN velkarion_connect_agent::signaling: signaling connect failed err=the signaling server did not answer "
      "within 15 s backoff_ms=500";
  ASSERT_TRUE(agent.wait_for(failure, 60s)) << agent.out();
  const auto waited = std::chrono::steady_clock::now() - silent.first_accepted();
  std::printf("the time-limit failure was logged %.1f s after the server accepted\n",
              std::chrono::duration<double>(waited).count());
  EXPECT_LE(waited, 20s);
  EXPECT_GE(waited, 14s);
  EXPECT_EQ(agent.out().find("Waiting for a connection."), std::string::npos);

  // A working server on the same address: the back-off goes on and reaches it.
  const int port = silent.port();
  silent.close();
  server.emplace(kTools, state_file, port);
  EXPECT_TRUE(agent.wait_for("Waiting for a connection.", 60s)) << agent.out();
  EXPECT_TRUE(agent.wait_for("INFO velkarion_connect_agent::signaling: signaling connected", 0ms));
  EXPECT_TRUE(server->wait_log("device registered")) << server->log();
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait(kExitPatience), 0);
}

TEST_F(AgentAgainstServer, AServerThatUpgradesButNeverAnswersTheIntroductionIsGivenUpAfterFifteenSeconds) {
  std::optional<MisbehavingServer> quiet(std::in_place, std::vector<std::string>{"--silent"});
  auto env = agent_env();
  env.env["VELKARION_SERVER"] = "ws://127.0.0.1:" + std::to_string(quiet->port()) + "/ws";
  ChildProcess agent(kAgent, {}, env);
  agent.dump_stacks_on_failure();
  ASSERT_TRUE(quiet->wait_for("introduction 1 register", 30s)) << agent.out();
  const auto introduced = std::chrono::steady_clock::now();
  const std::string failure =
      "WARN velkarion_connect_agent::signaling: signaling connect failed err=the signaling server did not answer "
      "within 15 s backoff_ms=500";
  ASSERT_TRUE(agent.wait_for(failure, 40s)) << agent.out();
  const auto waited = std::chrono::steady_clock::now() - introduced;
  std::printf("the silent server was given up %.1f s after the introduction\n",
              std::chrono::duration<double>(waited).count());
  EXPECT_GE(waited, 14s);
  EXPECT_LE(waited, 20s);
  EXPECT_TRUE(agent.wait_for("WARN velkarion_connect_agent: signaling lost; reconnecting", 5s)) << agent.out();
  EXPECT_TRUE(quiet->wait_for("introduction 2 register", 10s)) << quiet->out();
  EXPECT_EQ(agent.out().find("Waiting for a connection."), std::string::npos);

  // A working server on the same address is joined.
  const int port = quiet->port();
  quiet.reset();
  server.emplace(kTools, state_file, port);
  EXPECT_TRUE(agent.wait_for("Waiting for a connection.", 60s)) << agent.out();
  EXPECT_TRUE(server->wait_log("device registered")) << server->log();
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait(kExitPatience), 0);
}

// One frame of 20 MB holding a valid envelope: under the 64 MiB message limit, over the 16 MiB frame
// limit.
TEST_F(AgentAgainstServer, AFrameOverSixteenMebibytesIsAReadFailureAndTheAgentReconnects) {
  MisbehavingServer big({"--big-frame", "20000000"});
  auto env = agent_env();
  env.env["VELKARION_SERVER"] = "ws://127.0.0.1:" + std::to_string(big.port()) + "/ws";
  ChildProcess agent(kAgent, {}, env);
  agent.dump_stacks_on_failure();
  ASSERT_TRUE(big.wait_for("introduction 1 register", 30s)) << agent.out();
  EXPECT_TRUE(agent.wait_for(
      "WARN velkarion_connect_agent::signaling: signaling read failed err=an inbound frame is larger than 16 MiB\n",
      30s))
      << agent.out();
  EXPECT_TRUE(agent.wait_for("WARN velkarion_connect_agent: signaling lost; reconnecting", 10s)) << agent.out();
  EXPECT_TRUE(big.wait_for("introduction 2 register", 30s)) << big.out();
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait(kExitPatience), 0);
}

// A refused upgrade whose body reads as the header of a 4 GiB frame: the refusal is reported by its
// status, and the agent tries again.
TEST_F(AgentAgainstServer, ARefusedUpgradeIsReportedByItsStatusWhateverItsBody) {
  MisbehavingServer refusing({"--refuse-upgrade"});
  auto env = agent_env();
  env.env["VELKARION_SERVER"] = "ws://127.0.0.1:" + std::to_string(refusing.port()) + "/ws";
  ChildProcess agent(kAgent, {}, env);
  agent.dump_stacks_on_failure();
  EXPECT_TRUE(agent.wait_for("WARN velkarion_connect_agent::signaling: signaling connect failed "
                             "err=WebSocket handshake failed: HTTP error: 403 Forbidden backoff_ms=",
                             30s))
      << agent.out();
  EXPECT_TRUE(refusing.wait_for("refused 2", 30s)) << refusing.out();
  EXPECT_EQ(agent.out().find("16 MiB"), std::string::npos) << agent.out();
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait(kExitPatience), 0);
}

// A viewer's name carries line ends, ESC sequences and C1 controls, and forges a log line of its own:
// on the console and in the worker's log file, each event stays one line with no control in it.
TEST_F(AgentAgainstServer, AViewerNameCannotForgeLogLinesOrDriveTheTerminal) {
  server.emplace(kTools, state_file);
  const std::string name =
      "Mallory\n2099-01-01T00:00:00.000000Z  INFO velkarion_connect_agent: admitting viewer viewer=Trusted"
      "\r\x1b[2J\x1b]0;owned\x07\t\xC2\x9B" "31m\xC2\x85\x7F\u2028\u202E\u2066\u061C end";
  const std::string escaped =
      "Mallory\\n2099-01-01T00:00:00.000000Z  INFO velkarion_connect_agent: admitting viewer viewer=Trusted"
      "\\r\\u{1b}[2J\\u{1b}]0;owned\\u{7}\\t\\u{9b}31m\\u{85}\\u{7f}\\u{2028}\\u{202e}\\u{2066}\\u{61c} end";
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker log file" : "console");
    std::vector<std::string> args;
    if (worker) args.push_back("--session-worker");
    ChildProcess agent(kAgent, args, agent_env());
    ASSERT_TRUE(agent.wait_for("Waiting for a connection.", 60s)) << agent.out() << agent.err();
    std::smatch m;
    std::string out = agent.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Device ID     (\\d{3}) (\\d{3}) (\\d{3})")));
    const std::string device = std::string(m[1]) + std::string(m[2]) + std::string(m[3]);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Password      ([a-z0-9]{6}) ")));
    const std::string pass = m[1];

    EXPECT_EQ(ask_for_session(server->port(), device, "zzzzzz", name).exit_code, 1);
    EXPECT_EQ(ask_for_session(server->port(), device, pass, name).exit_code, 0);
    const auto log_text = [&] {
      if (!worker) return agent.out();
      std::ifstream in(home.path() + "/Velkarion AI Dunmarle/logs/worker.log");
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    EXPECT_TRUE(test_support::eventually([&] {
      const std::string t = log_text();
      return t.find("session ended") != std::string::npos || t.find("could not start media") != std::string::npos;
    })) << log_text();
    agent.send_signal(SIGINT);
    EXPECT_EQ(agent.wait(kExitPatience), 0);

    const std::string text = log_text();
    EXPECT_NE(text.find("refusing: incorrect password viewer=" + escaped + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("admitting viewer viewer=" + escaped + " "), std::string::npos) << text;
    // Every log line begins with the agent's own time stamp; the forged one never starts a line.
    std::istringstream lines(text);
    int log_lines = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(line.rfind("2099-", 0), 0u) << line;
      if (std::regex_search(line, std::regex("^\\d{4}-\\d{2}-\\d{2}T"))) ++log_lines;
    }
    EXPECT_GT(log_lines, 3);
    auto control = first_control(text);
    EXPECT_FALSE(control) << text.substr(*control > 80 ? *control - 80 : 0, 160);
    const std::string err = agent.err();
    EXPECT_FALSE(first_control(err)) << err;
  }
}

TEST_F(AgentAgainstServer, AdmitsTheSessionPasswordAndTheUnattendedPasswordUntilItIsCleared) {
  server.emplace(kTools, state_file);
  auto agent = start_agent();
  ASSERT_EQ(device_id.size(), 9u);

  auto wrong = ask_for_session(server->port(), device_id, "zzzzzz");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.out.find("incorrect password"), std::string::npos) << wrong.out;

  auto right = ask_for_session(server->port(), device_id, password);
  EXPECT_EQ(right.exit_code, 0) << right.out;
  EXPECT_TRUE(agent->wait_for("admitting viewer viewer=Technician", 10s));

  // Set an unattended password from another process while the agent runs.
  auto set = set_unattended_password("Zq7#long-pass");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // The device is free again once that session is over: the viewer-client leaves once accepted
  // ("peer_gone" ends the session), or the session could not start (the agent sent "close").
  auto session_over = [&](size_t from) -> std::optional<size_t> {
    for (int i = 0; i < 200; ++i) {
      for (const char* line : {"INFO velkarion_connect_agent: session ended", "could not start media"})
        if (auto at = agent->wait_for(line, 0ms, from)) return at;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  };
  auto ended = session_over(0);
  ASSERT_TRUE(ended) << agent->out();
  auto unattended = ask_for_session(server->port(), device_id, "Zq7#long-pass");
  EXPECT_EQ(unattended.exit_code, 0) << unattended.out << agent->out();
  EXPECT_TRUE(agent->wait_for("method=unattended password", 10s));
  ASSERT_TRUE(session_over(*ended + 1)) << agent->out();

  auto clear = run_process(kAgent, {"--clear-password"}, agent_env());
  ASSERT_EQ(clear.exit_code, 0) << clear.err;
  auto after_clear = ask_for_session(server->port(), device_id, "Zq7#long-pass");
  EXPECT_EQ(after_clear.exit_code, 1) << after_clear.out << agent->out();
  EXPECT_NE(after_clear.out.find("incorrect password"), std::string::npos);

  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait(kExitPatience), 0);
}

TEST_F(AgentAgainstServer, SessionReadyForAnIdNeverAdmittedStartsNothing) {
  server.emplace(kTools, state_file);
  auto agent = start_agent();
  ASSERT_EQ(device_id.size(), 9u);
  std::string stray = R"({"type":"session_ready","data":{"session_id":"forged","viewer_name":"x","ice_servers":[],"polite":false}})";
  auto r = run_process("/usr/bin/env", {"node", kTools + "/viewer-client.mjs", "--port", std::to_string(server->port()),
                                        "--to-device", device_id, stray},
                       {.timeout = 30s});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(agent->wait_for("ignoring session_ready", 10s)) << agent->out();
  EXPECT_EQ(agent->out().find("session established"), std::string::npos);
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait(kExitPatience), 0);
}

TEST_F(AgentAgainstServer, ASecondViewerIsRefusedAsBusyWhileOneIsAdmitted) {
  server.emplace(kTools, state_file);
  auto agent = start_agent();
  ASSERT_EQ(device_id.size(), 9u);
  ChildProcess first("node", {kTools + "/viewer-client.mjs", "--port", std::to_string(server->port()), "--device",
                              device_id, "--password", password, "--until", "accepted", "--hold"});
  ASSERT_TRUE(first.wait_for("accepted", 30s)) << first.out() << first.err();
  auto second = ask_for_session(server->port(), device_id, password);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.out.find("device is already in a session"), std::string::npos) << second.out;
  // The first viewer leaves: the agent is free again.
  first.close_stdin();
  EXPECT_EQ(first.wait(kExitPatience), 0);
  ASSERT_TRUE(agent->wait_for("INFO velkarion_connect_agent: session ended", 20s)) << agent->out();
  EXPECT_EQ(ask_for_session(server->port(), device_id, password).exit_code, 0);
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait(kExitPatience), 0);
}

namespace {

// Restarts the server on the same port (with `state` as its device list) and returns where the
// agent's next announcement ends in its output.
std::optional<size_t> restart_and_wait_for_the_box(std::optional<test_support::SignalingServer>& server,
                                                   const std::string& state, ChildProcess& agent) {
  int port = server->port();
  size_t last = agent.out().rfind("Waiting for a connection.");
  server->stop();
  server.reset();
  server.emplace(kTools, state, port);
  return agent.wait_for("Waiting for a connection.", 40s, last + 1);
}

// The unattended line of the box that ends at `box_end`.
std::string unattended_line(const std::string& out, size_t box_end) {
  size_t at = out.rfind("Unattended access is", box_end);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

TEST_F(AgentAgainstServer, TheBoxTellsOfPasswordsSetAndClearedByAnotherProcess) {
  server.emplace(kTools, state_file);
  auto agent = start_agent();
  ASSERT_EQ(device_id.size(), 9u);
  EXPECT_EQ(unattended_line(agent->out(), agent->out().size()), "Unattended access is off. Run --set-password to enable it.");

  auto set = set_unattended_password("Zq7#long-pass");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  auto box = restart_and_wait_for_the_box(server, state_file, *agent);
  ASSERT_TRUE(box) << agent->out();
  EXPECT_EQ(unattended_line(agent->out(), *box),
            "Unattended access is ON \u2014 this machine can be reached with its");

  auto clear = run_process(kAgent, {"--clear-password"}, agent_env());
  ASSERT_EQ(clear.exit_code, 0) << clear.err;
  box = restart_and_wait_for_the_box(server, state_file, *agent);
  ASSERT_TRUE(box) << agent->out();
  EXPECT_EQ(unattended_line(agent->out(), *box), "Unattended access is off. Run --set-password to enable it.");
  auto refused = ask_for_session(server->port(), device_id, "Zq7#long-pass");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("incorrect password"), std::string::npos) << refused.out;

  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait(kExitPatience), 0);
}

TEST_F(AgentAgainstServer, ARejectionWhileTheCredentialsFileCannotBeReadKeepsTheUnattendedPassword) {
  server.emplace(kTools, state_file);
  auto agent = start_agent();
  ASSERT_EQ(device_id.size(), 9u);
  auto set = set_unattended_password("Zq7#long-pass");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  ASSERT_TRUE(restart_and_wait_for_the_box(server, state_file, *agent)) << agent->out();

  // A folder where the file should be cannot be read (even by root); then a server that knows nothing
  // of the device rejects it, and the device registers again.
  auto creds = home.path() + "/.config/velkarion/velkarion-connect-agent/config/credentials.json";
  std::filesystem::remove(creds);
  std::filesystem::create_directory(creds);
  auto box = restart_and_wait_for_the_box(server, home.path() + "/fresh-state.json", *agent);
  ASSERT_TRUE(box) << agent->out();
  EXPECT_NE(agent->out().find("credentials rejected; discarding and re-registering"), std::string::npos)
      << agent->out();
  EXPECT_EQ(unattended_line(agent->out(), *box),
            "Unattended access is ON \u2014 this machine can be reached with its");
  std::ifstream in(creds);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("\"unattended_hash\": \"$argon2id$"), std::string::npos) << text;

  std::smatch m;
  std::string tail = agent->out().substr(agent->out().rfind("Device ID"));
  ASSERT_TRUE(std::regex_search(tail, m, std::regex("Device ID     (\\d{3}) (\\d{3}) (\\d{3})")));
  auto admitted = ask_for_session(server->port(), std::string(m[1]) + std::string(m[2]) + std::string(m[3]),
                                  "Zq7#long-pass");
  EXPECT_EQ(admitted.exit_code, 0) << admitted.out << agent->out();
  EXPECT_TRUE(agent->wait_for("method=unattended password", 10s));

  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait(kExitPatience), 0);
}
