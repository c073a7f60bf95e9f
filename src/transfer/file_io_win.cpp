/*
 * Reads and writes files through Win32 handles so that a file being received can be created,
 * filled, renamed or deleted without touching another program's entry. The handle from `create`
 * identifies the file from then on, and paths serve only to check whether that file is still where
 * the caller left it. Rename and delete therefore need the handle open, so `close` comes last.
 * Failures come back as error results, while a taken or swapped name is an ordinary outcome the
 * caller can act on.
 */
#include <windows.h>

#include <cstring>
#include <vector>

#include "common/handle_win.h"
#include "common/wide.h"
#include "transfer/file_io.h"

namespace transfer {

namespace {

// The classes keep the handle as a plain integer; these two casts are exact inverses, so nothing
// is lost on the way.
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t from_handle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
constexpr std::intptr_t kInvalid = -1;  // INVALID_HANDLE_VALUE

common::Error windows_error(DWORD code) { return common::Error(common::os_error_text(static_cast<int>(code))); }

// Whether the entry at `path`, not followed, is the regular file open as `file`: the same volume and
// file index, neither a folder nor a reparse point.
common::Result<bool> is_open_file_at(HANDLE file, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION open_file{};
  if (!GetFileInformationByHandle(file, &open_file)) return common::last_windows_error();
  // Backup semantics let a folder be opened too, so one at `path` reaches the attribute test and
  // gives false instead of an error.
  common::UniqueHandle entry(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (entry.get() == INVALID_HANDLE_VALUE) {
    // Read at once, since a later API call may overwrite it. A missing entry means "not our file",
    // not a failure.
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    return windows_error(code);
  }
  BY_HANDLE_FILE_INFORMATION at_path{};
  if (!GetFileInformationByHandle(entry.get(), &at_path)) return common::last_windows_error();
  if (at_path.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  // The index is 64 bits split in two halves, so both must match: high 1, low 5 is a different
  // file from high 2, low 5.
  return at_path.dwVolumeSerialNumber == open_file.dwVolumeSerialNumber &&
         at_path.nFileIndexHigh == open_file.nFileIndexHigh && at_path.nFileIndexLow == open_file.nFileIndexLow;
}

}  // namespace

common::Result<std::optional<OutputFile>> OutputFile::create(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing entry; FILE_FLAG_OPEN_REPARSE_POINT makes sure a reparse point
  // there is never followed either. DELETE lets the finished file be renamed through this handle.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // An empty optional tells the caller the name is taken, so it can search for another.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::optional<OutputFile>();
    return windows_error(code);
  }
  return std::optional<OutputFile>(OutputFile(from_handle(h)));
}

common::Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so the size is capped before the cast; casting exactly 4 GiB
    // would give 0. A span of 2.5 GiB goes out as 1, 1 and 0.5 GiB if each write is complete.
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) return common::last_windows_error();
    // Advances by what was really written, so a short write continues with the remainder.
    bytes = bytes.subspan(written);
  }
  return common::ok();
}

common::Result<RenameOutcome> OutputFile::rename_from(const std::filesystem::path& at, const std::filesystem::path& to) {
  auto ours = is_open_file_at(as_handle(handle_), at);
  if (!ours) return std::move(ours).error();
  if (!*ours) return RenameOutcome::Replaced;
  // The rename goes through the handle, so it moves this very file whatever is at `at` by now.
  const std::wstring& target = to.native();
  const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  // The structure already holds one character of the name, which leaves room for the terminator: a
  // 10-character target has `name_bytes` 20, and 22 bytes are copied below.
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // An existing target makes the call fail, which becomes `TargetExists` below, and the partial
  // file stays where it was.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = name_bytes;
  std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
  if (SetFileInformationByHandle(as_handle(handle_), FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
    return RenameOutcome::Renamed;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return RenameOutcome::TargetExists;
  return windows_error(code);
}

common::Result<RemoveOutcome> OutputFile::remove_from(const std::filesystem::path& at) {
  auto ours = is_open_file_at(as_handle(handle_), at);
  if (!ours) return std::move(ours).error();
  if (!*ours) return RemoveOutcome::Replaced;
  // Deleted through the handle: only this very file can go, whatever is at `at` by now.
  FILE_DISPOSITION_INFO info{};
  // This only marks the file; its name disappears once the last handle to it is closed, so `close`
  // must follow.
  info.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(as_handle(handle_), FileDispositionInfo, &info, sizeof info))
    return common::last_windows_error();
  return RemoveOutcome::Removed;
}

void OutputFile::close() {
  // The exchange leaves the invalid value behind, so a second call does nothing.
  if (handle_ != kInvalid) CloseHandle(as_handle(std::exchange(handle_, kInvalid)));
}

common::Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  // Sharing write and delete access lets this open succeed beside a handle that holds them, such
  // as one from `OutputFile::create`.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::last_windows_error();
  return InputFile(from_handle(h));
}

// May return fewer bytes than asked for; 0 for a non-empty buffer means the end of the file.
common::Result<std::size_t> InputFile::read(std::span<std::uint8_t> buffer) {
  DWORD got = 0;
  DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  if (!ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) return common::last_windows_error();
  return static_cast<std::size_t>(got);
}

void InputFile::close() {
  if (handle_ != kInvalid) CloseHandle(as_handle(std::exchange(handle_, kInvalid)));
}

}  // namespace transfer
