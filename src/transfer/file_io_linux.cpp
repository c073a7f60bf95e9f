#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/text.h"
#include "common/wide.h"
#include "transfer/file_io.h"

namespace transfer {

namespace {

common::Error os_error() { return common::Error(common::os_error_text(errno)); }

}  // namespace

common::Result<std::optional<OutputFile>> OutputFile::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<OutputFile>();
    return os_error();
  }
  return std::optional<OutputFile>(OutputFile(fd));
}

common::Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return common::ok();
}

void OutputFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

common::Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  return InputFile(fd);
}

common::Result<std::size_t> InputFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

void InputFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

common::Result<RenameOutcome> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return RenameOutcome::Renamed;
  if (errno == EEXIST) return RenameOutcome::TargetExists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_error();
  // A file system without the no-replace rename: a hard link refuses an existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return RenameOutcome::TargetExists;
    return os_error();
  }
  ::unlink(from.c_str());
  return RenameOutcome::Renamed;
}

}  // namespace transfer
