/*
 * Runs one blocking POST on a libcurl easy handle. The constructor sets the shared options, the
 * caller may add headers, then perform() drives the transfer while libcurl calls on_header and
 * on_body with `this` to collect the answer and note the end of the head. The handle keeps
 * pointers into the object, which must therefore stay in place as long as the handle lives.
 */
#include "common/https_post.h"

#include <mutex>

namespace common {
namespace {

void init_curl_once() {
  // Concurrent first constructions wait here until libcurl's global setup is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpsPost::HttpsPost(std::string url, std::string body, std::optional<std::string> ca_pem)
    : url_(std::move(url)), body_(std::move(body)), ca_pem_(std::move(ca_pem)) {
  init_curl_once();
  handle_ = curl_easy_init();
  if (handle_ == nullptr) return;
  CURL* h = handle_;
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy this data: body_ must stay unchanged until the transfer ends. The
  // explicit size lets it hold zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpsPost::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpsPost::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
#ifdef _WIN32
  // The platform's verifier: on Windows that is the system certificate store, not a bundled file.
  if (!ca_pem_) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (ca_pem_) {
    curl_blob ca{};
    ca.data = ca_pem_->data();
    ca.len = ca_pem_->size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
}

HttpsPost::~HttpsPost() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  // Freed after the handle, which refers to the list without copying it.
  curl_slist_free_all(headers_);
}

void HttpsPost::add_header(const std::string& line) {
  headers_ = curl_slist_append(headers_, line.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

CURLcode HttpsPost::perform() { return curl_easy_perform(handle_); }

long HttpsPost::status() const {
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string HttpsPost::error_text(CURLcode rc) const {
  // The buffer's text is more specific; the generic one for `rc` serves when libcurl left it
  // empty.
  return error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(rc));
}

size_t HttpsPost::on_body(char* data, size_t size, size_t count, void* self) {
  static_cast<HttpsPost*>(self)->answer_.append(data, size * count);
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

size_t HttpsPost::on_header(char* data, size_t size, size_t count, void* self) {
  auto* post = static_cast<HttpsPost*>(self);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    // An interim 1xx head is followed by the real one; only a final head ends the waiting.
    if (post->status() >= 200) post->head_complete_ = true;
  }
  return size * count;
}

}  // namespace common
