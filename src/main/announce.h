#pragma once

#include <string>

#include "main/agent_state.h"

namespace app {

// A nine-byte ID as three groups of three joined by spaces; any other ID unchanged.
std::string device_id_display_form(const std::string& device_id);

// The console box with the device ID (escaped as outside text in a log line is) and password, and the
// unattended-access lines.
std::string online_box(const std::string& display_id, const std::string& password, bool unattended);

// Tells the person how a technician reaches this device: the box, the shared shown credentials, the
// credentials window once per launch in worker mode, and the "online" event.
void announce_online(AgentState& state, const std::string& device_id);

}  // namespace app
