// The six reports a viewer can ask for over the session's diagnostics channel: their names on the
// wire and in log fields, and how long each is announced to take. Header-only, so the channel's
// decoding needs nothing of the probes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace diagnostics {

enum class DiagnosticsCommand : std::uint8_t { Inventory, Android, Serial, EventLog, Apple, Network };

struct CommandNames {
  DiagnosticsCommand command;
  std::string_view wire;
  std::string_view log;
  // Told to the viewer before the command runs; a fixed figure, neither measured nor enforced.
  unsigned announced_seconds;
};

inline constexpr std::array<CommandNames, 6> kCommands = {{
    {DiagnosticsCommand::Inventory, "inventory", "Inventory", 2},
    {DiagnosticsCommand::Android, "android", "Android", 25},
    {DiagnosticsCommand::Serial, "serial", "Serial", 15},
    {DiagnosticsCommand::EventLog, "event_log", "EventLog", 6},
    {DiagnosticsCommand::Apple, "apple", "Apple", 3},
    {DiagnosticsCommand::Network, "network", "Network", 5},
}};

constexpr const CommandNames& names_of(DiagnosticsCommand command) {
  return kCommands[static_cast<std::size_t>(command)];
}
constexpr std::string_view wire_name(DiagnosticsCommand command) { return names_of(command).wire; }
constexpr std::string_view log_name(DiagnosticsCommand command) { return names_of(command).log; }
constexpr unsigned announced_seconds(DiagnosticsCommand command) { return names_of(command).announced_seconds; }

// The command of a wire name; nothing for any other text.
constexpr std::optional<DiagnosticsCommand> command_from_wire_name(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.wire == name) return c.command;
  return std::nullopt;
}

}  // namespace diagnostics
