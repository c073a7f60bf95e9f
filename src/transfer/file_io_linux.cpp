#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/os_error.h"
#include "common/text.h"
#include "common/wide.h"
#include "transfer/file_io.h"

namespace transfer {

namespace {

common::Error os_error() { return common::Error(common::os_error_text(errno)); }

// The entry at `path`, not followed; nothing when there is none.
common::Result<std::optional<struct stat>> entry_at(const std::filesystem::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0) return std::optional<struct stat>(entry);
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return os_error();
}

// Whether the entry at `path`, not followed, is `expected` (the same device and inode), and a regular
// file when `regular`.
common::Result<bool> entry_is(const std::filesystem::path& path, const struct stat& expected, bool regular) {
  auto entry = entry_at(path);
  if (!entry) return std::move(entry).error();
  return *entry && (*entry)->st_dev == expected.st_dev && (*entry)->st_ino == expected.st_ino &&
         (!regular || S_ISREG((*entry)->st_mode));
}

int rename_with(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

bool rename_flags_unsupported(int code) { return code == EINVAL || code == ENOSYS || code == ENOTSUP; }

// A fresh name beside `path` that no other program knows.
common::Result<std::filesystem::path> aside_name(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return os_error();
  std::string name = ".velkarion-removing-";
  for (unsigned char b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return path.parent_path() / name;
}

// How often an entry taken aside by mistake changes places with what has taken its name since.
constexpr int kPutBackRounds = 8;

// Deletes the entry at `path` when it is `expected` (and a regular file when `regular`). Linux deletes
// by name only, and another program may swap the entry between any look and the deletion, so the
// entry is first moved in one step to a name of its own and looked at there. It is deleted only when
// it is the expected one; anything else goes back (changing places with whatever has taken the name
// meanwhile, which is then looked at in turn). Another program's entry is never deleted; should the
// name keep being taken, it stays under the name of its own. Returns whether it was deleted.
common::Result<bool> remove_entry_if(const std::filesystem::path& path, const struct stat& expected, bool regular) {
  // The usual case, a name that holds something else or nothing, is left without a move.
  auto there = entry_is(path, expected, regular);
  if (!there || !*there) return there;
  auto aside_or = aside_name(path);
  if (!aside_or) return std::move(aside_or).error();
  const std::filesystem::path& aside = *aside_or;
  if (rename_with(path, aside, RENAME_NOREPLACE) != 0) {
    if (!rename_flags_unsupported(errno) || ::rename(path.c_str(), aside.c_str()) != 0) {
      if (errno == ENOENT) return false;
      return os_error();
    }
  }
  for (int round = 0; round < kPutBackRounds; ++round) {
    if (auto taken = entry_is(aside, expected, regular); taken && *taken) {
      if (::unlink(aside.c_str()) != 0) return os_error();
      return true;
    }
    if (rename_with(aside, path, RENAME_NOREPLACE) == 0) return false;
    if (errno == EEXIST) {
      if (rename_with(aside, path, RENAME_EXCHANGE) != 0) break;
      continue;
    }
    if (rename_flags_unsupported(errno) && ::link(aside.c_str(), path.c_str()) == 0) ::unlink(aside.c_str());
    break;
  }
  return false;
}

// Renames `from` to `to` unless something exists at `to`, which is never replaced.
common::Result<RenameOutcome> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename_with(from, to, RENAME_NOREPLACE) == 0) return RenameOutcome::Renamed;
  if (errno == EEXIST) return RenameOutcome::TargetExists;
  if (!rename_flags_unsupported(errno)) return os_error();
  // A file system without the no-replace rename: a hard link refuses an existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return RenameOutcome::TargetExists;
    return os_error();
  }
  // Only the old name of what was linked goes: an entry swapped in at `from` meanwhile stays.
  if (auto linked = entry_at(to); linked && *linked) (void)remove_entry_if(from, **linked, /*regular=*/false);
  return RenameOutcome::Renamed;
}

// Whether the entry at `path`, not followed, is the regular file open at `fd`: the same device and inode.
common::Result<bool> is_open_file_at(int fd, const std::filesystem::path& path) {
  struct stat open_file {};
  if (::fstat(fd, &open_file) != 0) return os_error();
  return entry_is(path, open_file, /*regular=*/true);
}

// Unlinks `path` when it is still the regular file open at `fd`.
common::Result<RemoveOutcome> remove_open_file_at(int fd, const std::filesystem::path& path) {
  struct stat open_file {};
  if (::fstat(fd, &open_file) != 0) return os_error();
  auto removed = remove_entry_if(path, open_file, /*regular=*/true);
  if (!removed) return std::move(removed).error();
  return *removed ? RemoveOutcome::Removed : RemoveOutcome::Replaced;
}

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

common::Result<RenameOutcome> OutputFile::rename_from(const std::filesystem::path& at, const std::filesystem::path& to) {
  const int fd = static_cast<int>(handle_);
  auto ours = is_open_file_at(fd, at);
  if (!ours) return std::move(ours).error();
  if (!*ours) return RenameOutcome::Replaced;
  // Linux renames by name only: the entry may still be swapped between the check and the rename, so
  // what arrived at `to` is checked again, and anything but this file goes back where it came from.
  auto renamed = rename_no_replace(at, to);
  if (!renamed || *renamed != RenameOutcome::Renamed) return renamed;
  auto arrived = is_open_file_at(fd, to);
  if (arrived && *arrived) return RenameOutcome::Renamed;
  // When the way back is taken too, what arrived stays where it is: it is deleted only if it is ours.
  if (auto back = rename_no_replace(to, at); !back || *back != RenameOutcome::Renamed)
    (void)remove_open_file_at(fd, to);
  return RenameOutcome::Replaced;
}

common::Result<RemoveOutcome> OutputFile::remove_from(const std::filesystem::path& at) {
  return remove_open_file_at(static_cast<int>(handle_), at);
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

}  // namespace transfer
