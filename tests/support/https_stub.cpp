#include "support/https_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace test_support {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void openssl(const std::vector<std::string>& args, const std::string& dir) {
  auto r = run_process("/usr/bin/openssl", args, {.env = {}, .stdin_data = "", .timeout = std::chrono::seconds(60),
                                                  .working_dir = dir});
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

HttpsStub::HttpsStub() {
  const std::string& d = dir_.path();
  std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test stub CA"},
          d);
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
           "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
          d);
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "server.pem", "-days", "2", "-extfile", "server.ext"},
          d);
  ca_pem_ = read_file(d + "/ca.pem");

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, (d + "/server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (d + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("could not set up the stub's TLS context");
  ctx_ = ctx;

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("could not listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsStub::~HttpsStub() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsStub::respond_with(StubResponse response) {
  std::lock_guard lock(mutex_);
  response_ = std::move(response);
}

void HttpsStub::queue_responses(std::vector<StubResponse> responses) {
  std::lock_guard lock(mutex_);
  for (auto& r : responses) queued_.push_back(std::move(r));
}

std::vector<StubRequest> HttpsStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsStub::serve() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A stuck client must not hold the stub (and the test's teardown) forever.
    timeval tv{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(client);
    close(client);
  }
}

void HttpsStub::handle(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) != 1) {  // e.g. a client that refused our certificate
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (head_end == std::string::npos) {
    SSL_free(ssl);
    return;
  }
  StubRequest request;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  {
    std::istringstream first(line);
    first >> request.method >> request.target;
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers[lower(line.substr(0, colon))] = value;
  }
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.body.append(buf, static_cast<size_t>(n));
  }

  StubResponse response;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (queued_.empty()) {
      response = response_;
    } else {
      response = std::move(queued_.front());
      queued_.pop_front();
    }
    if (response.echo_request) response.body += request.body;
  }
  if (response.stall_before_head) {
    wait_for_client_to_leave(client);
    SSL_free(ssl);
    return;
  }
  size_t announced = response.body.size() + (response.break_off_body ? 100 : 0);
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n" +
                    "content-type: " + response.content_type + "\r\n" +
                    "content-length: " + std::to_string(announced) + "\r\n" + "connection: close\r\n\r\n";
  if (response.stall_mid_body) {
    out += response.body.substr(0, response.body.size() / 2);
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    wait_for_client_to_leave(client);
    SSL_free(ssl);
    return;
  }
  out += response.body;
  SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  if (!response.break_off_body) SSL_shutdown(ssl);
  SSL_free(ssl);
}

void HttpsStub::wait_for_client_to_leave(int client) {
  // The client's close (or a reset) makes the socket readable; nothing else is expected from it.
  while (!stopping_.load()) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char byte;
      if (recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
      // Bytes of a TLS alert or close-notify: read them away and keep waiting for the close.
      char buf[256];
      if (recv(client, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
    }
  }
}

}  // namespace test_support
