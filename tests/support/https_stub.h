// A tiny HTTPS server on 127.0.0.1 for tests of the agent's HTTPS calls. It makes its own throw-away
// certificate authority and a server certificate for 127.0.0.1 (with the openssl command), records
// every request and answers each one with the response set by the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace test_support {

struct StubRequest {
  std::string method;
  std::string target;                          // the request target as sent, e.g. "/v1/x%2Fy/z"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct StubResponse {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string content_type = "application/json";
  // Announce a longer body than is sent and close, so the client sees a body broken off in transit.
  bool break_off_body = false;
  // Hold the connection open without answering at all, or after the head and half the body, until
  // the client gives up (or the stub is destroyed): for a client's deadlines.
  bool stall_before_head = false;
  bool stall_mid_body = false;
  // Answer with `body` followed by the request's own body (a backend that echoes what it was sent).
  bool echo_request = false;
};

class HttpsStub {
 public:
  HttpsStub();
  ~HttpsStub();
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The PEM of the certificate authority that signed the server's certificate.
  const std::string& ca_pem() const { return ca_pem_; }

  void respond_with(StubResponse response);
  // Answers the next requests with these, in order; once they are used up, the respond_with one.
  void queue_responses(std::vector<StubResponse> responses);
  std::vector<StubRequest> requests() const;

 private:
  void serve();
  void handle(int client);
  void wait_for_client_to_leave(int client);

  TempDir dir_;
  std::string ca_pem_;
  void* ctx_ = nullptr;  // SSL_CTX, kept out of the header
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  StubResponse response_;
  std::deque<StubResponse> queued_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace test_support
