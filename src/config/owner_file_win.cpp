#include <windows.h>

#include "common/handle_win.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/os_error.h"
#include "config/owner_file.h"

namespace config {
namespace {

common::Error last_error() { return common::last_windows_error(); }
using common::UniqueHandle;

// A security descriptor whose protected DACL grants the current user, and nobody else, full access:
// the file must never be readable through an inherited entry of its folder.
class OwnerOnlyDescriptor {
 public:
  common::Status init() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return last_error();
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return last_error();
    user_.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) return last_error();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return last_error();
    if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) return last_error();
    if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION)) return last_error();
    if (!SetSecurityDescriptorOwner(&sd_, sid, FALSE)) return last_error();
    if (!SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE)) return last_error();
    if (!SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return last_error();
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &sd_;
    attributes_.bInheritHandle = FALSE;
    return common::ok();
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attributes_{};
};

FileStamp stamp_from(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.volume = info.dwVolumeSerialNumber;
  stamp.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.modified = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
  stamp.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return stamp;
}

// Closes and removes a file that was not written completely, keeping the first failure's code.
common::Error abandon(UniqueHandle file, const std::filesystem::path& path) {
  common::Error error = last_error();
  file.reset();
  DeleteFileW(path.c_str());
  return error;
}

}  // namespace

std::optional<std::string> read_file_shared(const std::filesystem::path& path) {
  // Delete sharing lets another saver rename its new file over this one while it is being read.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, n);
  }
  return text;
}

std::optional<FileStamp> stamp_of_file(const std::filesystem::path& path) {
  // Attributes only, sharing everything: looking must never stand in the way of a save's rename or
  // of a reader. Backup semantics open a folder in the file's place too.
  UniqueHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return FileStamp{};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return FileStamp{};
  return stamp_from(info);
}

common::Result<FileStamp> write_new_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnerOnlyDescriptor descriptor;
  if (auto ready = descriptor.init(); !ready) return std::move(ready).error();
  // CREATE_NEW: never into a file that someone else put at the name.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, descriptor.attributes(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return last_error();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) return abandon(std::move(file), path);
    done += written;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return abandon(std::move(file), path);
  if (!CloseHandle(file.release())) {
    common::Error error = last_error();
    DeleteFileW(path.c_str());
    return error;
  }
  return stamp_from(info);
}

common::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A move within the folder keeps the file's own protected ACL. Windows refuses to replace a file
  // while anyone has it open, even with delete sharing (a reader of the record, another saver's
  // check), and reports that as access denied or a sharing violation; such a reader is done within
  // moments, so the move is tried again before the save counts as failed. The limit is a time on the
  // clock, and a long one: on a loaded machine a reader's moments stretch, and readers that follow
  // one another can hold the file at one try after another. Access denied also means a read-only file
  // or a folder at the name, which no wait changes: those fail at once.
  const ULONGLONG give_up = GetTickCount64() + 10'000;
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return common::ok();
    DWORD code = GetLastError();
    bool held_open = code == ERROR_SHARING_VIOLATION;
    if (code == ERROR_ACCESS_DENIED) {
      DWORD attributes = GetFileAttributesW(to.c_str());
      held_open = attributes != INVALID_FILE_ATTRIBUTES &&
                  !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    }
    if (!held_open || GetTickCount64() >= give_up) return common::Error(common::os_error_text(static_cast<int>(code)));
    Sleep(10);
  }
}

}  // namespace config
