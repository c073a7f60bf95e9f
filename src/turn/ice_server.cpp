/*
 * Decodes one JSON object into an IceServer field by field and returns at the first one that
 * fails, so a caller gets a complete record or an error, never a half-filled one.
 */
#include "turn/ice_server.h"

namespace turn {

using common::json::Json;

common::Result<IceServer> decode_ice_server(const Json& data) {
  if (!data.is_object())
    return common::make_error("invalid type: {}, expected struct IceServer", common::json::type_name(data));
  IceServer server;
  // Fetched as raw JSON so that a wrong container and a wrong element each get their own error
  // text. A missing key becomes an empty array and the loop runs zero times.
  auto urls = common::json::defaulted<Json>(data, "urls", Json::array());
  if (!urls) return std::move(urls).error();
  if (!urls->is_array())
    return common::make_error("invalid type: {}, expected a sequence for field `urls`",
                              common::json::type_name(*urls));
  for (const auto& url : *urls) {
    if (!url.is_string())
      return common::make_error("invalid type: {}, expected a string for field `urls`",
                                common::json::type_name(url));
    server.urls.push_back(url.get<std::string>());
  }
  auto username = common::json::defaulted<std::string>(data, "username", "");
  if (!username) return std::move(username).error();
  server.username = std::move(*username);
  auto credential = common::json::defaulted<std::string>(data, "credential", "");
  if (!credential) return std::move(credential).error();
  server.credential = std::move(*credential);
  return server;
}

}  // namespace turn
