// The REST shared-secret credentials checked against a real coturn: a minimal TURN Allocate over UDP
// (RFC 5766 with the long-term credential mechanism of RFC 5389), using the user name and credential
// the relay self-test mints. It also proves the coturn helper that the full relay test will use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/coturn.h"
#include "turn/credentials.h"

namespace {

constexpr uint32_t kMagic = 0x2112A442;

struct Attribute {
  uint16_t type;
  std::string value;
};

struct StunMessage {
  uint16_t type = 0;
  std::vector<Attribute> attributes;
  std::optional<std::string> get(uint16_t t) const {
    for (const auto& a : attributes)
      if (a.type == t) return a.value;
    return std::nullopt;
  }
};

void put16(std::string& s, uint16_t v) { s += static_cast<char>(v >> 8), s += static_cast<char>(v & 0xff); }
void put32(std::string& s, uint32_t v) { put16(s, static_cast<uint16_t>(v >> 16)), put16(s, static_cast<uint16_t>(v)); }
uint16_t get16(const std::string& s, size_t i) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[i]) << 8) | static_cast<uint8_t>(s[i + 1]));
}

void add_attribute(std::string& msg, uint16_t type, const std::string& value) {
  put16(msg, type);
  put16(msg, static_cast<uint16_t>(value.size()));
  msg += value;
  while (msg.size() % 4 != 0) msg += '\0';
}

void set_length(std::string& msg, size_t body) {
  msg[2] = static_cast<char>(body >> 8);
  msg[3] = static_cast<char>(body & 0xff);
}

// An Allocate request for a UDP relay; with a key, signed with MESSAGE-INTEGRITY.
std::string allocate_request(const std::string& transaction, const std::vector<Attribute>& extra,
                             const std::optional<std::string>& key) {
  std::string msg;
  put16(msg, 0x0003);
  put16(msg, 0);
  put32(msg, kMagic);
  msg += transaction;
  add_attribute(msg, 0x0019, std::string("\x11\0\0\0", 4));  // REQUESTED-TRANSPORT: UDP
  for (const auto& a : extra) add_attribute(msg, a.type, a.value);
  if (key) {
    set_length(msg, msg.size() - 20 + 24);  // the length covers the integrity attribute itself
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), mac, &len);
    add_attribute(msg, 0x0008, std::string(reinterpret_cast<char*>(mac), len));
  }
  set_length(msg, msg.size() - 20);
  return msg;
}

std::optional<StunMessage> stun_transact(int fd, const std::string& request) {
  for (int attempt = 0; attempt < 5; ++attempt) {  // UDP: resend on loss
    send(fd, request.data(), request.size(), 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) continue;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 20) continue;
    std::string s(buf, static_cast<size_t>(n));
    if (s.compare(8, 12, request, 8, 12) != 0) continue;  // another transaction
    StunMessage m;
    m.type = get16(s, 0);
    for (size_t i = 20; i + 4 <= s.size();) {
      uint16_t t = get16(s, i), len = get16(s, i + 2);
      if (i + 4 + len > s.size()) break;
      m.attributes.push_back({t, s.substr(i + 4, len)});
      i += 4 + ((len + 3u) & ~3u);
    }
    return m;
  }
  return std::nullopt;
}

std::string md5(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

struct AllocateOutcome {
  bool allocated = false;
  int error_code = 0;
  std::string relayed;  // "ip:port"
};

// Runs the two-step long-term-credential Allocate against 127.0.0.1:port.
AllocateOutcome allocate(uint16_t port, const std::string& username, const std::string& password) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::random_device rd;
  auto transaction = [&] {
    std::string t;
    for (int i = 0; i < 12; ++i) t += static_cast<char>(rd());
    return t;
  };
  AllocateOutcome outcome;
  auto challenge = stun_transact(fd, allocate_request(transaction(), {}, std::nullopt));
  if (!challenge || !challenge->get(0x0014) || !challenge->get(0x0015)) {
    close(fd);
    return outcome;
  }
  std::string realm = *challenge->get(0x0014), nonce = *challenge->get(0x0015);
  auto answer = stun_transact(fd, allocate_request(transaction(), {{0x0006, username}, {0x0014, realm}, {0x0015, nonce}},
                                              md5(username + ":" + realm + ":" + password)));
  close(fd);
  if (!answer) return outcome;
  if (answer->type == 0x0103) {
    outcome.allocated = true;
    if (auto a = answer->get(0x0016); a && a->size() >= 8) {
      uint16_t p = get16(*a, 2) ^ static_cast<uint16_t>(kMagic >> 16);
      uint32_t ip = (static_cast<uint32_t>(get16(*a, 4)) << 16 | get16(*a, 6)) ^ kMagic;
      in_addr addr{htonl(ip)};
      outcome.relayed = std::string(inet_ntoa(addr)) + ":" + std::to_string(p);
    }
  } else if (auto e = answer->get(0x0009); e && e->size() >= 4) {
    outcome.error_code = (static_cast<uint8_t>((*e)[2]) & 0x7) * 100 + static_cast<uint8_t>((*e)[3]);
  }
  return outcome;
}

class CoturnRestCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::CoturnServer::available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  }
};

TEST_F(CoturnRestCredentials, TheMintedPairAllocatesARelayAndAWrongSecretDoesNot) {
  test_support::CoturnServer coturn("velkarion-test-secret");
  auto right = turn::rest_ice_server({{coturn.url()}, "velkarion-test-secret"}, std::time(nullptr));
  auto ok = allocate(coturn.port(), right.username, right.credential);
  EXPECT_TRUE(ok.allocated) << "error " << ok.error_code << "\n" << coturn.log();
  EXPECT_EQ(ok.relayed.rfind("127.0.0.1:", 0), 0u) << ok.relayed;

  auto wrong = turn::rest_ice_server({{coturn.url()}, "not-the-secret"}, std::time(nullptr));
  auto refused = allocate(coturn.port(), wrong.username, wrong.credential);
  EXPECT_FALSE(refused.allocated);
  EXPECT_EQ(refused.error_code, 401);
}

TEST_F(CoturnRestCredentials, AnExpiredUserNameIsRefused) {
  test_support::CoturnServer coturn("s");
  // Minted as if an hour ago: the 600-second lifetime has run out.
  auto stale = turn::rest_ice_server({{coturn.url()}, "s"}, std::time(nullptr) - 3600);
  auto refused = allocate(coturn.port(), stale.username, stale.credential);
  EXPECT_FALSE(refused.allocated);
  EXPECT_EQ(refused.error_code, 401);
}

TEST_F(CoturnRestCredentials, StoppingTheServerFreesItsPort) {
  uint16_t port;
  {
    test_support::CoturnServer coturn("s");
    port = coturn.port();
    EXPECT_TRUE(test_support::stun_answers(port, 2000));
  }
  EXPECT_FALSE(test_support::stun_answers(port, 300));
}

}  // namespace
