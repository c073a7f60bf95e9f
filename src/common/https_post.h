// One HTTPS POST through libcurl, set up the one way the agent's outbound requests share: HTTPS only,
// no signals (it runs on a blocking-pool thread), the platform's verifier (the system certificate
// store on Windows) unless a test passes its own CA, the answer collected as text, and the end of the
// response head noted so a caller can tell a failure before the head from one while the body arrives.
// Nothing here logs, and libcurl's verbose output is never turned on: callers put secrets in headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace common {

class HttpsPost {
 public:
  // `url` and `body` are copied; `ca_pem`, when set, is the only CA trusted (tests' loopback stubs).
  HttpsPost(std::string url, std::string body, std::optional<std::string> ca_pem);
  ~HttpsPost();
  HttpsPost(const HttpsPost&) = delete;
  HttpsPost& operator=(const HttpsPost&) = delete;

  // False when libcurl could not create the handle; nothing else may be called then.
  bool valid() const { return handle_ != nullptr; }
  // For settings of a single caller (a user agent, a deadline).
  CURL* handle() { return handle_; }
  // One header line, "name: value", sent as given.
  void add_header(const std::string& line);

  // Blocking: the whole exchange.
  CURLcode perform();

  // The final status code; 0 when no head was read.
  long status() const;
  // True once the blank line ending a final (non-1xx) head arrived.
  bool head_complete() const { return head_complete_; }
  const std::string& answer() const { return answer_; }
  // libcurl's own text of the failure.
  std::string error_text(CURLcode rc) const;

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_header(char* data, size_t size, size_t count, void* self);

  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string body_;
  std::optional<std::string> ca_pem_;
  std::string answer_;
  bool head_complete_ = false;
  char error_[CURL_ERROR_SIZE] = {0};
};

}  // namespace common
