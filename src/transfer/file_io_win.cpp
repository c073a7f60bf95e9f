#include <windows.h>

#include "common/handle_win.h"
#include "common/wide.h"
#include "transfer/file_io.h"

namespace transfer {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t from_handle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
constexpr std::intptr_t kInvalid = -1;  // INVALID_HANDLE_VALUE

}  // namespace

common::Result<std::optional<OutputFile>> OutputFile::create(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing entry, a reparse point included, without following it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::optional<OutputFile>();
    return common::Error(common::os_error_text(static_cast<int>(code)));
  }
  return std::optional<OutputFile>(OutputFile(from_handle(h)));
}

common::Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) return common::last_windows_error();
    bytes = bytes.subspan(written);
  }
  return common::ok();
}

void OutputFile::close() {
  if (handle_ != kInvalid) CloseHandle(as_handle(std::exchange(handle_, kInvalid)));
}

common::Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::last_windows_error();
  return InputFile(from_handle(h));
}

common::Result<std::size_t> InputFile::read(std::span<std::uint8_t> buffer) {
  DWORD got = 0;
  DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  if (!ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) return common::last_windows_error();
  return static_cast<std::size_t>(got);
}

void InputFile::close() {
  if (handle_ != kInvalid) CloseHandle(as_handle(std::exchange(handle_, kInvalid)));
}

common::Result<RenameOutcome> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return RenameOutcome::Renamed;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return RenameOutcome::TargetExists;
  return common::Error(common::os_error_text(static_cast<int>(code)));
}

}  // namespace transfer
