// What the agent takes from its environment, read once when agent mode starts.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace config {

// The product's own signaling endpoint, used when VELKARION_SERVER is not set.
inline constexpr const char* kDefaultServerUrl = "wss://connect.velkarion.example/ws";

// Used when none of the name variables gives a device name.
inline constexpr const char* kUnknownDeviceName = "unknown-device";

struct Settings {
  std::string server;       // the signaling server's WebSocket URL
  std::string device_name;  // the machine's display name, sent to the server
};

// Looks up one environment variable; nothing when it is unset or not valid Unicode.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Settings from the process environment. Never fails.
Settings load_settings();

// The same rules over an explicit lookup (tests give their own environment).
Settings settings_from(const EnvLookup& env);

}  // namespace config
