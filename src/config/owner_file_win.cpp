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

}  // namespace

common::Status write_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  // A stale file keeps its own ACL when truncated: remove it and create the file anew.
  if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return last_error();
  OwnerOnlyDescriptor descriptor;
  if (auto ready = descriptor.init(); !ready) return ready;
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, descriptor.attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return last_error();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) return last_error();
    done += written;
  }
  if (!CloseHandle(file.release())) return last_error();
  return common::ok();
}

common::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A move within the folder keeps the file's own protected ACL.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return common::ok();
}

}  // namespace config
