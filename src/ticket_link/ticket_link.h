// Linking the device to a support ticket named on the command line: a new unattended password whose
// hash is stored, the backend told of it, the recovery details recorded and the "Ask AI" window opened.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai_selfservice/backend.h"
#include "config/held_credentials.h"

namespace ticket_link {

inline constexpr std::string_view kLogTarget = "velkarion_connect_agent::ticket_link";
inline constexpr std::string_view kUrlPrefix = "velkarionconnect://ticket/";
// Lower-case letters without l and o, upper-case without I and O, digits 2 to 9.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kPasswordLength = 16;

// The ticket id named by the arguments (the program path included): the first URL argument with an
// id wins, else the argument after the first "--ticket"; trimmed, empty meaning none.
std::optional<std::string> ticket_id_from_args(const std::vector<std::string>& args);
// The same over the process's arguments.
std::optional<std::string> ticket_id_from_args();

// Sixteen characters drawn uniformly from the alphabet with the operating system's random source.
std::string generate_password();

// {"data":{"deviceId":…,"password":…,"ticketId":…}}, compact, keys in this order.
std::string link_request_body(std::string_view device_id, std::string_view password, std::string_view ticket_id);

struct LinkOptions {
  ai_selfservice::BackendApi api;
  std::chrono::milliseconds deadline{15000};  // the whole request
  // Opens the self-service window and waits for its start; chat::open_self_service_window by default.
  std::function<void(const std::string& ticket_id)> open_window;
  // The Windows user name for the recovery record: the USERNAME variable by default.
  std::function<std::optional<std::string>()> username;
  // Hashes the link password: unattended::hash_password when empty.
  std::function<common::Result<std::string>(const std::string& password)> hash_password;
};

// The task: its outcome exists only in the log and the credentials, which it changes through the
// agent's held copy so that admission and what the person is shown follow at once.
boost::asio::awaitable<void> link_ticket(std::string ticket_id, std::string device_id,
                                         config::SharedHeldCredentials credentials);
boost::asio::awaitable<void> link_ticket(std::string ticket_id, std::string device_id,
                                         config::SharedHeldCredentials credentials, LinkOptions options);

// Called once the device is online: takes the pending ticket, if any, and starts the link on the
// current runtime without waiting for it.
void start_pending_ticket_link(std::optional<std::string>& pending_ticket, const std::string& device_id,
                               const config::SharedHeldCredentials& credentials);

}  // namespace ticket_link
