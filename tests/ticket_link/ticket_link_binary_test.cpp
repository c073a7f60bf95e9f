// The real agent launched with a ticket, against the local signaling server of tools/. Its HTTPS goes
// through a proxy address on loopback where nothing listens, so the link fails at the call, as it does
// when the backend cannot be reached, without any request leaving the machine.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/process.h"
#include "support/signaling_server.h"

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ProcessOptions;

namespace {

const std::string kAgent = VCA_AGENT_BINARY;
const std::string kTools = VCA_TOOLS_DIR;

// A loopback port that was free a moment ago: connections to it are refused.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class TicketLaunch : public ::testing::Test {
 protected:
  ProcessOptions agent_env() {
    ProcessOptions o;
    std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    o.env = {{"HOME", home.path()},          {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
             {"ProgramData", home.path()},   {"NO_COLOR", "1"},                 {"VELKARION_LOG", std::nullopt},
             {"VELKARION_DEVICE_NAME", "IT-PC"}, {"DISPLAY", std::nullopt},     {"https_proxy", proxy},
             {"HTTPS_PROXY", proxy},         {"all_proxy", std::nullopt},       {"ALL_PROXY", std::nullopt},
             {"no_proxy", std::nullopt},     {"NO_PROXY", std::nullopt},
             {"VELKARION_SERVER", "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws"}};
    return o;
  }

  static bool link_warning(const std::string& line, const std::string& ticket) {
    return line.find("WARN") != std::string::npos &&
           line.find("could not link this device to its support ticket") != std::string::npos &&
           line.find(ticket) != std::string::npos;
  }

  size_t link_warnings(ChildProcess& agent) {
    size_t n = 0;
    for (const auto& line : agent.lines())
      if (line.find("could not link this device to its support ticket") != std::string::npos) ++n;
    return n;
  }

  std::string credentials_text() {
    std::ifstream in(home.path() + "/.config/velkarion/velkarion-connect-agent/config/credentials.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test_support::TempDir home;
  std::string state_file = home.path() + "/signaling-state.json";
  std::optional<test_support::SignalingServer> server;
};

TEST_F(TicketLaunch, FirstLaunchLinksOnceAfterRegistering) {
  server.emplace(kTools, state_file);
  ChildProcess agent(kAgent, {"--ticket", "T-1"}, agent_env());
  auto warned = agent.wait_line([](const std::string& l) { return link_warning(l, "T-1"); }, 60s);
  ASSERT_TRUE(warned) << agent.out() << agent.err();
  EXPECT_NE(warned->second.find("calling velkarionLinkTicketDevice"), std::string::npos) << warned->second;
  EXPECT_NE(credentials_text().find("\"unattended_hash\": \"$argon2id$"), std::string::npos) << credentials_text();
  EXPECT_EQ(credentials_text().find("recovery_ticket_id"), std::string::npos);

  // A server restart brings "hello_ok", which starts no second link.
  int port = server->port();
  server->stop();
  server.reset();
  server.emplace(kTools, state_file, port);
  EXPECT_TRUE(server->wait_log("device hello", 40s)) << server->log();
  size_t first = agent.out().find("Waiting for a connection.");
  auto second = agent.wait_for("Waiting for a connection.", 40s, first + 1);
  ASSERT_TRUE(second) << agent.out();
  // The first box came before the link; the next one tells of the unattended password it stored.
  EXPECT_LT(agent.out().find("Unattended access is off."), first);
  auto on = agent.out().find("Unattended access is ON", first);
  EXPECT_TRUE(on != std::string::npos && on < *second) << agent.out();
  std::this_thread::sleep_for(2s);  // a second link would fail at once against the refusing proxy
  EXPECT_EQ(link_warnings(agent), 1u) << agent.out();

  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait(20s), 0);
}

TEST_F(TicketLaunch, TicketUrlArgumentNamesTheTicket) {
  server.emplace(kTools, state_file);
  ChildProcess agent(kAgent, {"velkarionconnect://ticket/T-2//"}, agent_env());
  auto warned = agent.wait_line([](const std::string& l) { return link_warning(l, "ticket_id=T-2"); }, 60s);
  ASSERT_TRUE(warned) << agent.out() << agent.err();
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait(20s), 0);
}

}  // namespace
