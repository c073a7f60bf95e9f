#include "turn/credentials.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/http_status.h"
#include "common/https_post.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/text.h"

namespace turn {
namespace {

bool counts_as_set(const std::optional<std::string>& value) {
  return value.has_value() && !common::trim_unicode_whitespace(*value).empty();
}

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
    auto item = common::trim_unicode_whitespace(list.substr(start, comma - start));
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
  common::HttpsPost post(credential_url(api.base_url, source.key_id), R"({"ttl":600})", api.ca_pem);
  if (!post.valid()) return common::Error("could not create an HTTP request").context(std::string(kCallContext));
  // The token goes only into this header.
  post.add_header("authorization: Bearer " + source.api_token);
  post.add_header("content-type: application/json");
  curl_easy_setopt(post.handle(), CURLOPT_USERAGENT, "velkarion-connect-agent/0.1.0");

  CURLcode rc = post.perform();
  long status = post.status();
  if (status == 0) return common::Error(post.error_text(rc)).context(std::string(kCallContext));
  if (status < 200 || status > 299) {
    // A body that broke off in transit cannot be read: the message then carries the empty text.
    std::string text = rc == CURLE_OK ? post.answer() : std::string();
    return common::make_error("Cloudflare rejected the credential request: HTTP {} — {}", common::status_text(status),
                              text);
  }
  if (rc != CURLE_OK) return common::Error(post.error_text(rc)).context("parsing Cloudflare's response");
  auto servers = parse_ice_servers_response(post.answer());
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
