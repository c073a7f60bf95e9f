// The relay probe on the real WebRTC stack against a real coturn on 127.0.0.1: what the gathered
// candidates show for right and wrong credentials, for no servers and for a server that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/runtime.h"
#include "support/coturn.h"
#include "turn/credentials.h"
#include "turn/probe.h"

namespace {

using turn::RelayReport;

// The runtime hands back only default-constructible values, hence the optional around the result.
boost::asio::awaitable<std::optional<common::Result<RelayReport>>> run_probe(
    std::vector<signaling::IceServer> servers) {
  auto relay_probe = turn::make_relay_probe();
  auto op = relay_probe->check_relay(std::move(servers));
  co_return co_await std::move(op);
}

common::Result<RelayReport> probe(std::vector<signaling::IceServer> servers) {
  common::Runtime runtime(2, 2);
  auto op = run_probe(std::move(servers));
  return *runtime.block_on(std::move(op));
}

signaling::IceServer rest_server(const std::string& url, const std::string& secret) {
  return turn::rest_ice_server({{url}, secret}, static_cast<int64_t>(std::time(nullptr)));
}

// A UDP port on 127.0.0.1 that takes datagrams and never answers them.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no UDP port on 127.0.0.1");
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class RelayProbeAgainstCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::CoturnServer::available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  }
};

TEST_F(RelayProbeAgainstCoturn, TheRightCredentialsGiveARelayAddressOnTheServer) {
  test_support::CoturnServer coturn("probe-secret");
  auto report = probe({rest_server(coturn.url(), coturn.secret())});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->relay_allocated);
  ASSERT_FALSE(report->relay_addresses.empty());
  for (const auto& address : report->relay_addresses) EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  // The relay candidates are counted along with the host candidates that reached the server.
  EXPECT_GT(report->candidates, report->relay_addresses.size());
}

TEST_F(RelayProbeAgainstCoturn, RefusedCredentialsAreAReportNotAnError) {
  test_support::CoturnServer coturn("probe-secret");
  auto report = probe({rest_server(coturn.url(), "another-secret")});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->relay_allocated);
  EXPECT_TRUE(report->relay_addresses.empty());
  EXPECT_GT(report->candidates, 0u);
}

TEST(RelayProbe, NoServersGatherOnlyHostCandidates) {
  auto report = probe({});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_GT(report->candidates, 0u);
  EXPECT_FALSE(report->relay_allocated);
  EXPECT_FALSE(report->public_address_seen);
}

TEST(RelayProbe, ServersThatNeverAnswerEndTheWaitWithBothFlagsFalse) {
  // The probe ends at the latest when its wait runs out, and still reports the host candidates.
  SilentPort silent;
  auto report = probe({{{"stun:" + silent.host_port(), "turn:" + silent.host_port()}, "1:turn-test", "x"}});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_GT(report->candidates, 0u);
  EXPECT_FALSE(report->relay_allocated);
  EXPECT_FALSE(report->public_address_seen);
}

}  // namespace
