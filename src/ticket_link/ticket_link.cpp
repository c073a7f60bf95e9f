#include "ticket_link/ticket_link.h"

#include <array>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "chat/self_service_window.h"
#include "common/http_status.h"
#include "common/https_post.h"
#include "common/log.h"
#include "common/process_args.h"
#include "common/runtime.h"
#include "common/text.h"
#include "config/os_random.h"
#include "unattended/password.h"

namespace ticket_link {

namespace {

constexpr std::string_view kFunction = "velkarionLinkTicketDevice";

std::string trimmed(std::string_view text) { return std::string(common::trim_unicode_whitespace(text)); }

std::optional<std::string> environment_username() { return common::env_unicode("USERNAME"); }

// A backend that echoes the request would otherwise carry the new unattended password into the log.
std::string without_password(std::string body, std::string_view password) {
  if (password.empty()) return body;
  for (size_t at = body.find(password); at != std::string::npos; at = body.find(password, at + 3))
    body.replace(at, password.size(), "***");
  return body;
}

// The blocking exchange: success for a status 200-299, else the error text of the link.
common::Status post_link(const LinkOptions& options, const std::string& body, const std::string& password) {
  common::HttpsPost post(options.api.base_url + "/" + std::string(kFunction), body, options.api.ca_pem);
  if (!post.valid()) return common::Error("libcurl could not create a request").context("building the HTTP client");
  post.add_header("content-type: application/json");
  curl_easy_setopt(post.handle(), CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
  CURLcode rc = post.perform();
  if (!post.head_complete()) {
    std::string cause = post.error_text(rc == CURLE_OK ? CURLE_RECV_ERROR : rc);
    return common::Error(std::move(cause)).context("calling " + std::string(kFunction));
  }
  long status = post.status();
  if (status >= 200 && status <= 299) return common::ok();
  // A body that broke off in transit cannot be read: the text is then empty.
  std::string text = rc == CURLE_OK ? without_password(post.answer(), password) : std::string();
  return common::make_error("{} returned {}: {}", kFunction, common::status_text(status), text);
}

// Steps up to the backend's answer; the first failure ends the link.
boost::asio::awaitable<common::Status> link(const std::string& ticket_id, const std::string& device_id,
                                           config::HeldCredentials& held, const LinkOptions& options) {
  std::string password = generate_password();
  auto hash = options.hash_password ? options.hash_password(password) : unattended::hash_password(password);
  if (!hash) co_return std::move(hash).error();
  // The slow hash is done before the record is read, and the record is changed and saved in one step,
  // so a registration meanwhile is neither lost nor overwritten.
  auto saved = held.update([&hash](config::Credentials& record) { record.unattended_hash = std::move(*hash); });
  if (!saved) co_return common::Error("no credentials on disk yet to attach unattended access to");
  if (!*saved) co_return std::move(*saved).error();
  std::string body = link_request_body(device_id, password, ticket_id);
  auto request = [&options, body = std::move(body), password = std::move(password)] {
    return post_link(options, body, password);
  };
  co_return co_await common::run_blocking(std::move(request));
}

void record_recovery(const std::string& ticket_id, config::HeldCredentials& held, const LinkOptions& options) {
  std::optional<std::string> username = options.username ? options.username() : std::nullopt;
  auto saved = held.update([&](config::Credentials& record) {
    record.recovery_ticket_id = ticket_id;
    record.recovery_username = std::move(username);
  });
  if (saved && !*saved)
    VCA_WARN("velkarion_connect_agent", "could not persist emergency-recovery info", {"err", saved->error()});
}

}  // namespace

std::optional<std::string> ticket_id_from_args(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.rfind(kUrlPrefix, 0) != 0) continue;
    std::string_view rest = std::string_view(arg).substr(kUrlPrefix.size());
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string id = trimmed(rest);
    if (!id.empty()) return id;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--ticket") continue;
    if (i + 1 == args.size()) return std::nullopt;
    std::string id = trimmed(args[i + 1]);
    if (id.empty()) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

std::optional<std::string> ticket_id_from_args() { return ticket_id_from_args(common::process_args()); }

std::string generate_password() {
  // Bytes of 224 and more are rejected: 224 = 4 * 56, so every index is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();
  static_assert(kPasswordAlphabet.size() == 56);
  std::string password;
  std::array<uint8_t, 32> pool{};
  while (password.size() < kPasswordLength) {
    if (auto filled = config::fill_os_random(pool.data(), pool.size()); !filled) {
      // A password from a broken random source would be guessable: stop rather than store one.
      VCA_ERROR(kLogTarget, "the system random source failed", {"err", filled.error()});
      std::abort();
    }
    for (uint8_t b : pool) {
      if (b >= kLimit) continue;
      password += kPasswordAlphabet[b % kPasswordAlphabet.size()];
      if (password.size() == kPasswordLength) break;
    }
  }
  return password;
}

std::string link_request_body(std::string_view device_id, std::string_view password, std::string_view ticket_id) {
  nlohmann::ordered_json data;
  data["deviceId"] = std::string(device_id);
  data["password"] = std::string(password);
  data["ticketId"] = std::string(ticket_id);
  nlohmann::ordered_json body;
  body["data"] = std::move(data);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<void> link_ticket(std::string ticket_id, std::string device_id,
                                         config::SharedHeldCredentials credentials, LinkOptions options) {
  auto linked = co_await link(ticket_id, device_id, *credentials, options);
  if (!linked) {
    VCA_WARN(kLogTarget, "could not link this device to its support ticket", {"ticket_id", ticket_id},
             {"err", linked.error()});
    co_return;
  }
  VCA_INFO(kLogTarget, "linked this device to its support ticket", {"ticket_id", ticket_id}, {"device_id", device_id});
  record_recovery(ticket_id, *credentials, options);
  if (options.open_window) options.open_window(ticket_id);
}

boost::asio::awaitable<void> link_ticket(std::string ticket_id, std::string device_id,
                                         config::SharedHeldCredentials credentials) {
  LinkOptions options;
  options.open_window = [](const std::string& ticket) { chat::open_self_service_window(ticket); };
  options.username = environment_username;
  co_await link_ticket(std::move(ticket_id), std::move(device_id), std::move(credentials), std::move(options));
}

void start_pending_ticket_link(std::optional<std::string>& pending_ticket, const std::string& device_id,
                               const config::SharedHeldCredentials& credentials) {
  std::optional<std::string> ticket = std::exchange(pending_ticket, std::nullopt);
  if (!ticket) return;
  auto* runtime = common::Runtime::current();
  if (runtime == nullptr) return;
  boost::asio::co_spawn(runtime->io(), link_ticket(std::move(*ticket), device_id, credentials),
                        boost::asio::detached);
}

}  // namespace ticket_link
