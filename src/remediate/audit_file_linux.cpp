#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "remediate/audit.h"

namespace remediate::audit::detail {

common::Result<FileHandle> open_append(const std::filesystem::path& path) {
  // Close-on-exec: no repair tool the agent starts may hold the log open.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Error(common::os_error_text(errno));
  return static_cast<FileHandle>(fd);
}

common::Status write_all(FileHandle file, std::string_view bytes) {
  // One write of the whole line; in append mode the kernel places it at the end in one piece. A short
  // write (a full disk, a signal) is continued from where it stopped.
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(file), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error(common::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void close_file(FileHandle file) {
  if (file >= 0) ::close(static_cast<int>(file));
}

}  // namespace remediate::audit::detail
