// The quarantine folder: "quarantine" inside the agent's data folder, where repairs move what they
// back up.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace remediate {

// Created with its parents; "could not determine a data directory for this machine" without a data
// folder, "creating <folder>" around the system error when it cannot be made.
common::Result<std::filesystem::path> quarantine_dir();
common::Result<std::filesystem::path> quarantine_dir_in(const std::optional<std::filesystem::path>& data_dir);

}  // namespace remediate
