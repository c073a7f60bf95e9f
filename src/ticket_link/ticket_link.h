// Linking the device to a support ticket named on the command line.
#pragma once

#include <optional>
#include <string>

namespace ticket_link {

// The pending ticket id of this launch, if the command line names one.
std::optional<std::string> ticket_id_from_args();

// Called once the device is online; links the pending ticket, if any, and takes it.
void start_pending_ticket_link(std::optional<std::string>& pending_ticket, const std::string& device_id);

}  // namespace ticket_link
