#include "turn/credentials.h"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/json.h"
#include "common/runtime.h"
#include "common/text.h"

namespace turn {
namespace {

// Decodes one UTF-8 code point at `i` (the text is known to be valid UTF-8), advancing `i`.
uint32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Unicode White_Space, so a non-breaking space pasted into a variable trims like a plain one.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    bool space = is_white_space(next_code_point(s, i));
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

bool counts_as_set(const std::optional<std::string>& value) {
  return value.has_value() && !trim(*value).empty();
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

}  // namespace

TurnEnvironment TurnEnvironment::from_process() {
  TurnEnvironment env;
  env.key_id = common::env_unicode("TURN_KEY_ID");
  env.api_token = common::env_unicode("TURN_KEY_API_TOKEN");
  env.urls = common::env_unicode("ZORV_TURN_URLS").value_or("");
  env.secret = common::env_unicode("ZORV_TURN_SECRET").value_or("");
  return env;
}

std::string help_text() {
  return "set TURN_KEY_ID and TURN_KEY_API_TOKEN first — the same Cloudflare Realtime TURN secrets "
         "`worker/wrangler.toml` uses.\n"
         "\n"
         "  TURN_KEY_ID=<id> TURN_KEY_API_TOKEN=<token> velkarion-connect-agent --turn-test\n"
         "\n"
         "  (Still on the legacy coturn server instead? Set ZORV_TURN_URLS and ZORV_TURN_SECRET — the same "
         "values `turnserver.conf` uses — and this falls back to that check automatically.)";
}

std::vector<std::string> split_urls(std::string_view list) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    auto item = trim(list.substr(start, comma - start));
    if (!item.empty()) urls.emplace_back(item);
    start = comma + 1;
  }
  return urls;
}

common::Result<ChosenSource> choose_source(const TurnEnvironment& env) {
  if (counts_as_set(env.key_id) && counts_as_set(env.api_token))
    return ChosenSource{SourceKind::Api, ApiSource{*env.key_id, *env.api_token}, {}};
  auto urls = split_urls(env.urls);
  if (urls.empty() || env.secret.empty()) return common::Error(help_text());
  return ChosenSource{SourceKind::SharedSecret, {}, SharedSecretSource{std::move(urls), env.secret}};
}

std::string rest_username(int64_t unix_now) {
  return fmt::format("{}:{}", std::max<int64_t>(unix_now, 0) + kCredentialTtl, kRestUser);
}

std::string rest_credential(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // An empty key is valid HMAC; pass a non-null pointer so OpenSSL does not treat it as "reuse key".
  static const unsigned char kNoKey = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(secret.data());
  HMAC(EVP_sha1(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(username.data()),
       username.size(), mac, &mac_len);
  std::string out(4 * ((mac_len + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(static_cast<size_t>(written));
  return out;
}

signaling::IceServer rest_ice_server(const SharedSecretSource& source, int64_t unix_now) {
  signaling::IceServer server;
  server.urls = source.urls;
  server.username = rest_username(unix_now);
  server.credential = rest_credential(source.secret, server.username);
  return server;
}

std::string credential_url(std::string_view base_url, std::string_view key_id) {
  std::string escaped;
  for (char c : key_id) {
    if (c == '/')
      escaped += "%2F";
    else
      escaped += c;
  }
  return fmt::format("{}/{}/credentials/generate-ice-servers", base_url, escaped);
}

std::string base_host(std::string_view base_url) {
  CURLU* url = curl_url();
  std::string host;
  if (curl_url_set(url, CURLUPART_URL, std::string(base_url).c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) host = part;
    curl_free(part);
  }
  curl_url_cleanup(url);
  return host;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

common::Result<std::vector<signaling::IceServer>> parse_ice_servers_response(std::string_view body) {
  using common::json::Json;
  auto parsed = common::json::parse(body, common::json::Duplicates::Refuse);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object())
    return common::make_error("invalid type: {}, expected struct CloudflareIceServersResponse",
                              common::json::type_name(*parsed));
  auto list = common::json::defaulted<Json>(*parsed, "iceServers", Json::array());
  if (!list) return std::move(list).error();
  if (!list->is_array())
    return common::make_error("invalid type: {}, expected a sequence for field `iceServers`",
                              common::json::type_name(*list));
  std::vector<signaling::IceServer> servers;
  for (const auto& entry : *list) {
    auto server = signaling::decode_ice_server(entry);
    if (!server) return std::move(server).error();
    servers.push_back(std::move(*server));
  }
  return servers;
}

common::Result<std::vector<signaling::IceServer>> request_ice_servers(const CredentialApi& api,
                                                                      const ApiSource& source) {
  constexpr std::string_view kCallContext = "calling the Cloudflare Realtime TURN API";
  init_curl_once();
  CurlHandle curl;
  if (curl.handle == nullptr)
    return common::Error("could not create an HTTP request").context(std::string(kCallContext));

  const std::string url = credential_url(api.base_url, source.key_id);
  // The token goes only into this header; nothing here logs headers or turns on libcurl's verbose mode.
  const std::string authorization = "authorization: Bearer " + source.api_token;
  const std::string body = R"({"ttl":600})";
  std::string answer;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl.headers = curl_slist_append(curl.headers, authorization.c_str());
  curl.headers = curl_slist_append(curl.headers, "content-type: application/json");
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velkarion-connect-agent/0.1.0");
#ifdef _WIN32
  // The platform's verifier: on Windows that is the system certificate store, not a bundled file.
  if (!api.ca_pem) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_blob ca{};
  if (api.ca_pem) {
    ca.data = const_cast<char*>(api.ca_pem->data());
    ca.len = api.ca_pem->size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto transfer_error = [&] {
    return common::Error(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
  };
  if (status == 0) {
    return transfer_error().context(std::string(kCallContext));
  }
  if (status < 200 || status > 299) {
    // A body that broke off in transit cannot be read: the message then carries the empty text.
    std::string text = rc == CURLE_OK ? answer : std::string();
    return common::make_error("Cloudflare rejected the credential request: HTTP {} — {}", status_text(status), text);
  }
  if (rc != CURLE_OK) return transfer_error().context("parsing Cloudflare's response");
  auto servers = parse_ice_servers_response(answer);
  if (!servers) return std::move(servers).error().context("parsing Cloudflare's response");
  return servers;
}

boost::asio::awaitable<common::Result<std::vector<signaling::IceServer>>> fetch_ice_servers(
    CredentialApi api, ApiSource source) {
  // Named and moved in: g++ 12 destroys a class prvalue passed by value to a coroutine twice.
  auto request = [api = std::move(api), source = std::move(source)] { return request_ice_servers(api, source); };
  co_return co_await common::run_blocking(std::move(request));
}

}  // namespace turn
