/*
 * Wraps Win32 wide-character file calls for the tests, so a name reaches the system unconverted. A
 * scratch folder clears its path before creating it and removes the tree again when destroyed; the
 * file helpers work on whatever path they are given. Failed writes and environment changes are
 * reported as test failures, while failed reads and listings show only in the returned value.
 */
#include "wine/wine_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace wine_tests {

namespace {

// Removes a folder tree by wide names only: nothing in it may need a conversion to be found.
void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(child);
      } else {
        // DeleteFileW refuses a read-only file, which would then keep its parent folder from being
        // removed.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &data));
    // Closed before the folder is removed, since an open search handle can hold the folder in
    // place.
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

ScratchFolder::ScratchFolder() {
  static std::atomic<unsigned> counter{0};
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::wstring base(temp, n);
  // The process id separates concurrent runs and the counter separates folders within one: process
  // 40 gets vca-40-0, then vca-40-1.
  std::wstring name = L"vca-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  path_ = std::filesystem::path(base) / name;
  // Process ids are reused, so an aborted run may have left this name behind, and CreateDirectoryW
  // fails on an existing folder.
  remove_tree(path_.native());
  if (!CreateDirectoryW(path_.c_str(), nullptr)) ADD_FAILURE() << "could not create the scratch folder";
}

ScratchFolder::~ScratchFolder() { remove_tree(path_.native()); }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A fatal assertion returns from this helper only; the calling test goes on unless it checks for
  // failure.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "CreateFileW failed with " << GetLastError();
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  ASSERT_TRUE(ok && written == bytes.size());
}

std::string read_file(const std::filesystem::path& path) {
  // Shared every way, so a file another process keeps open for writing (a log) can be read too.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(h);
  return text;
}

bool exists(const std::filesystem::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::wstring> listed_names(const std::filesystem::path& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder.native() + L"\\*").c_str(), &data);
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

void set_env(const wchar_t* name, const wchar_t* value) { ASSERT_TRUE(SetEnvironmentVariableW(name, value)); }

}  // namespace wine_tests
