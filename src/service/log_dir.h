// The machine-wide folder for the agent's log files and its windows' working files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace service {

inline constexpr const char* kProductTitle = "Velkarion AI Dunmarle";

// <ProgramData>/<product title>/logs, created with its parents; an error with the context
// "creating the log directory <path>" when it cannot be made.
common::Result<std::filesystem::path> log_dir();

// The same under an explicit base (the ProgramData value, or nothing for the platform default).
common::Result<std::filesystem::path> log_dir_under(const std::optional<std::string>& program_data);

// Where the log folder lives when ProgramData is unset: "C:\ProgramData" on Windows; on Linux the
// machine-wide /var/lib.
std::string default_program_data();

}  // namespace service
