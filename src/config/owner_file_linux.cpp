#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/os_error.h"
#include "config/owner_file.h"

namespace config {
namespace {

common::Error os_error(int code) { return common::Error(common::os_error_text(code)); }

}  // namespace

common::Status write_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  // Truncating a stale file would keep its permissions (and anyone's open descriptor): start afresh.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  // O_EXCL: if something recreates the name meanwhile we fail instead of writing into it; 0600 holds
  // from creation on, whatever the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return os_error(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return os_error(code);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return common::ok();
}

common::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return common::ok();
}

}  // namespace config
