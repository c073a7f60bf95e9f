#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "common/os_error.h"
#include "remediate/executor.h"

namespace remediate {

MoveResult move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE: an entry already at `to` is never replaced; EXDEV across file systems.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e == EEXIST) return {MoveStatus::NameTaken, {}};
  return {MoveStatus::Failed, common::os_error_text(e)};
}

}  // namespace remediate
