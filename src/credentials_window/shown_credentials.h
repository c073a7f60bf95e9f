// What the person at the machine is shown: the device ID in its display form, the per-launch
// password and whether unattended access is on. The run loop owns one shared, initially empty value;
// the online announcement replaces it whole and the show-id pipe server copies it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/poison_mutex.h"

namespace credentials_window {

struct ShownCredentials {
  std::string device_id;  // display form
  std::string password;
  bool unattended = false;
  bool operator==(const ShownCredentials&) const = default;
};

using SharedShownCredentials = std::shared_ptr<common::PoisonableMutex<std::optional<ShownCredentials>>>;

inline SharedShownCredentials make_shared_shown_credentials() {
  return std::make_shared<common::PoisonableMutex<std::optional<ShownCredentials>>>();
}

// Serves show-id requests in the worker: each request opens the credentials window with a copy of
// the shared value, its note following `unattended_in_force` at that moment, or says the device is
// still registering. Returns at once.
void spawn_pipe_server(SharedShownCredentials shown, std::function<bool()> unattended_in_force);

// Shows the credentials window for one copy on a thread of its own; returns at once.
void spawn_window_thread(ShownCredentials shown);

}  // namespace credentials_window
