// Ticket linking is not part of this build yet: no ticket is read and nothing is linked.
#include "ticket_link/ticket_link.h"

namespace ticket_link {

std::optional<std::string> ticket_id_from_args() { return std::nullopt; }

void start_pending_ticket_link(std::optional<std::string>&, const std::string&) {}

}  // namespace ticket_link
