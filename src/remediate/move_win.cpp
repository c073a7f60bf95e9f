#include <windows.h>

#include "common/os_error.h"
#include "remediate/executor.h"

namespace remediate {

MoveResult move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // No flags: an existing destination is never replaced, and without MOVEFILE_COPY_ALLOWED a move to
  // another volume fails instead of copying.
  if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0)) return {};
  const DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return {MoveStatus::NameTaken, {}};
  return {MoveStatus::Failed, common::os_error_text(static_cast<int>(e))};
}

}  // namespace remediate
