// Where the product's own backend functions are reached: the ticket link and the self-service turns
// share one base address, a setting of the build (VCA_BACKEND_BASE_URL). Tests point base_url at a
// loopback stub and trust it through ca_pem; the agent never sets either.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ai_selfservice {

// The build may replace the shipped address: cmake -DVCA_BACKEND_BASE_URL=https://...
#ifndef VCA_BACKEND_BASE_URL
#define VCA_BACKEND_BASE_URL "https://us-central1-velkarion-connect.cloudfunctions.net"
#endif

inline constexpr std::string_view kBackendBaseUrl = VCA_BACKEND_BASE_URL;

struct BackendApi {
  std::string base_url{kBackendBaseUrl};
  std::optional<std::string> ca_pem;
};

}  // namespace ai_selfservice
