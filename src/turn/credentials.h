// Where the relay self-test gets short-lived TURN credentials: the Cloudflare Realtime TURN credential
// API (a key id and an API token), or a TURN server using the REST shared-secret scheme (a URL list
// and the secret, as coturn's static-auth-secret). Nothing of either is built in; all comes from the
// environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "signaling/messages.h"

namespace turn {

// Lifetime of the credentials in both sources, in seconds.
inline constexpr int64_t kCredentialTtl = 600;
// The user part of a REST user name.
inline constexpr std::string_view kRestUser = "turn-test";
// Where the credential API lives; the key id and the rest of the path follow it.
inline constexpr std::string_view kCredentialApiBase = "https://rtc.live.cloudflare.com/v1/turn/keys";

// The variables as read from the environment: the key id and token only when valid Unicode, the URL
// list and secret as the empty text when absent or not valid Unicode.
struct TurnEnvironment {
  std::optional<std::string> key_id;
  std::optional<std::string> api_token;
  std::string urls;
  std::string secret;

  static TurnEnvironment from_process();
};

struct ApiSource {
  std::string key_id;     // exactly as given
  std::string api_token;  // exactly as given
};

struct SharedSecretSource {
  std::vector<std::string> urls;  // split on ",", trimmed, empties dropped
  std::string secret;             // exactly as given
};

enum class SourceKind { Api, SharedSecret };

// The credential API when both the key id and the token are set (not empty after trimming white
// space); otherwise the shared secret when the URL list and the secret are both non-empty; otherwise
// the help text as the error.
struct ChosenSource {
  SourceKind kind;
  ApiSource api;
  SharedSecretSource shared;
};
common::Result<ChosenSource> choose_source(const TurnEnvironment& env);

// The five-line text that tells a person which variables to set.
std::string help_text();

std::vector<std::string> split_urls(std::string_view list);

// The REST scheme: user name "{expiry}:turn-test" with expiry = unix_now (0 before the epoch) + 600,
// and credential = Base64 of HMAC-SHA1 keyed with the secret over the user name.
std::string rest_username(int64_t unix_now);
std::string rest_credential(std::string_view secret, std::string_view username);
signaling::IceServer rest_ice_server(const SharedSecretSource& source, int64_t unix_now);

// How the credential API is reached. The defaults are the real service and the system's trust store;
// tests point base_url at a loopback stub and trust it through ca_pem. The agent never sets either.
struct CredentialApi {
  std::string base_url{kCredentialApiBase};
  std::optional<std::string> ca_pem;
};

// "{base}/{key id with each "/" as "%2F"}/credentials/generate-ice-servers".
std::string credential_url(std::string_view base_url, std::string_view key_id);

// The host name of the base address, for the advice printed when no relay was allocated.
std::string base_host(std::string_view base_url);

// Reads a successful answer: {"iceServers": [IceServer...]}, the array defaulting to empty, other keys
// ignored, a repeated key refused.
common::Result<std::vector<signaling::IceServer>> parse_ice_servers_response(std::string_view body);

// POSTs {"ttl":600} to the credential URL with the bearer token and reads the servers. Blocking.
common::Result<std::vector<signaling::IceServer>> request_ice_servers(const CredentialApi& api,
                                                                      const ApiSource& source);

// The same on the runtime's blocking pool.
boost::asio::awaitable<common::Result<std::vector<signaling::IceServer>>> fetch_ice_servers(
    CredentialApi api, ApiSource source);

}  // namespace turn
