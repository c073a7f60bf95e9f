// Helpers of the tests that run the Windows halves under wine: a scratch folder of the test's own,
// files made by wide name (so names that are not valid UTF-16 can be made at all), and a folder's
// names as the system lists them.
#pragma once

// Before windows.h, which would otherwise bring the old winsock.h that Boost.Asio refuses.
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wine_tests {

// "José 中文": outside ASCII, outside every ANSI code page in parts.
inline constexpr std::string_view kUnicodeText = "Jos\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87";
inline constexpr std::wstring_view kUnicodeWide = L"Jos\u00E9 \u4E2D\u6587";

// A name with an unpaired surrogate: any program of the user can make one; it has no UTF-8 form.
inline std::wstring lone_surrogate_name(std::wstring_view before, std::wstring_view after) {
  std::wstring name(before);
  name += wchar_t(0xD800);
  name += after;
  return name;
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates (or replaces) the file with `bytes` through CreateFileW; fails the test when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file, opened with every kind of sharing (another process may hold it open for writing);
// "<missing>" when it cannot be opened.
std::string read_file(const std::filesystem::path& path);
bool exists(const std::filesystem::path& path);

// The names in `folder` as FindFirstFileW/FindNextFileW give them ("." and ".." left out).
std::vector<std::wstring> listed_names(const std::filesystem::path& folder);

// Sets (or with nullptr removes) a variable of this process's environment.
void set_env(const wchar_t* name, const wchar_t* value);

}  // namespace wine_tests
