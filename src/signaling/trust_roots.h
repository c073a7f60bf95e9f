// The public root certification authorities the signaling connection trusts, built into the program
// from the Mozilla root store at build time. The operating system's store is never consulted.
#pragma once

#include <span>
#include <string_view>

namespace signaling {

// One PEM certificate per entry.
std::span<const std::string_view> builtin_root_pems();

}  // namespace signaling
