// Platform: where the Windows tools live.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace remediate {

// The tool's full path under the system folder ("ipconfig" -> "<system>\ipconfig.exe", "powershell"
// under "WindowsPowerShell\v1.0"); nothing where the system has no such folder.
std::optional<std::string> system_tool_path(std::string_view tool);

}  // namespace remediate
