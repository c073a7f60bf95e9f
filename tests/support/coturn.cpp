#include "support/coturn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/ports.h"

extern char** environ;

namespace test_support {
namespace {

constexpr const char* kTurnserver = "/usr/bin/turnserver";

// coturn listens on its port over UDP and TCP alike, and while either is taken it retries the bind
// and answers nothing; its log then shows the bind failing with EADDRINUSE.
bool log_shows_a_taken_port(const std::string& log) { return log.find("errno=98") != std::string::npos; }

}  // namespace

bool stun_answers(uint16_t port, int wait_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::random_device rd;
  for (int i = 8; i < 20; ++i) request[i] = static_cast<unsigned char>(rd());
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  bool answered = poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
  if (answered) {
    unsigned char buf[1500];
    answered = recv(fd, buf, sizeof buf, 0) >= 20;
  }
  close(fd);
  return answered;
}

bool CoturnServer::available() { return access(kTurnserver, X_OK) == 0; }

CoturnServer::CoturnServer(std::string secret) : secret_(std::move(secret)) {
  // Another process can still take the port before turnserver binds it; that start is given up and the
  // next one tries another port.
  constexpr int kStarts = 5;
  for (int start = 1;; ++start) {
    port_ = unused_loopback_port();
    if (start_on_port()) return;
    std::string tail = log();
    stop();
    if (!log_shows_a_taken_port(tail) || start == kStarts)
      throw std::runtime_error("turnserver did not answer on 127.0.0.1:" + std::to_string(port_) + "; its log:\n" + tail);
  }
}

bool CoturnServer::start_on_port() {
  const std::string& d = dir_.path();
  std::remove((d + "/turn.log").c_str());  // a new start's log only
  std::vector<std::string> args = {
      kTurnserver, "-n",  // no configuration file: everything is on this line
      "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_),
      "--use-auth-secret", "--static-auth-secret=" + secret_, "--realm=velkarion.test", "--no-tls", "--no-dtls",
      "--no-cli", "--no-tcp-relay", "--no-rfc5780", "--db=" + d + "/turndb", "--pidfile=" + d + "/turnserver.pid",
      "--log-file=" + d + "/turn.log", "--simple-log", "--no-stdout-log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid_, kTurnserver, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("could not start turnserver: ") + std::strerror(rc));
  }
  // Generous: a loaded two-core machine can take a while to bring coturn up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stun_answers(port_, 200)) return true;
    if (log_shows_a_taken_port(log())) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("turnserver exited at start-up; its log:\n" + log());
    }
  }
  return false;
}

CoturnServer::~CoturnServer() { stop(); }

void CoturnServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {  // up to 5 s for a clean exit
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string CoturnServer::log() const {
  // coturn names its log file after the given one, with a date added unless --simple-log is set.
  std::ifstream in(dir_.path() + "/turn.log");
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace test_support
