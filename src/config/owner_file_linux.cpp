/*
 * Reads, stamps, creates and replaces whole files through POSIX calls. A save takes two calls in
 * order: create the file under an unused name, then rename it over the target, so the target is
 * never written in place. Creation and later lookups build their stamps with the same helper,
 * which keeps them comparable.
 */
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

FileStamp stamp_from(const struct stat& st) {
  FileStamp stamp;
  stamp.volume = static_cast<std::uint64_t>(st.st_dev);
  stamp.file = static_cast<std::uint64_t>(st.st_ino);
  // Nanoseconds since the epoch: 2 s and 5 ns give 2'000'000'005. The cast comes first so that the
  // product is computed in 64 bits.
  stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  return stamp;
}

// Closes and removes a file that was not written completely, keeping the first failure's code.
common::Error abandon(int fd, const std::filesystem::path& path, int code) {
  ::close(fd);
  ::unlink(path.c_str());
  return os_error(code);
}

}  // namespace

std::optional<std::string> read_file_shared(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // a folder reads as EISDIR
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<FileStamp> stamp_of_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return stamp_from(st);
  // No value means that nothing is at the path; other failures give a default stamp, so they are
  // not mistaken for absence.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return FileStamp{};
}

common::Result<FileStamp> write_new_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL with O_NOFOLLOW: never into a file or through a link that someone else put at the name;
  // 0600 holds from creation on, whatever the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return os_error(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(fd, path, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Taken from the open descriptor, so it describes the file just written even if the name now
  // leads elsewhere.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return abandon(fd, path, errno);
  // Linux has released the descriptor even when close reports EINTR, so that counts as closed and
  // is not retried.
  if (::close(fd) != 0 && errno != EINTR) {
    int code = errno;
    ::unlink(path.c_str());
    return os_error(code);
  }
  return stamp_from(st);
}

common::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return common::ok();
}

}  // namespace config
