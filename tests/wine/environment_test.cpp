// Text that reaches a new process from outside (its environment and its command line) arrives as
// the same UTF-8, whatever the ANSI code page can hold.
#include "wine/wine_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/process_args.h"
#include "common/text.h"
#include "common/wide.h"
#include "devices/platform_tool.h"
#include "remediate/executor.h"
#include "wine/report.h"
#include "wine/wine_support.h"

namespace wine_tests {

namespace {

// Each is read with env_unicode, so the parent sees either exact text or the placeholder.
constexpr const char* kReported[] = {"USERPROFILE", "LOCALAPPDATA", "PATH", "VCA_LONE_SURROGATE"};

// Writes the bytes straight to the handle, so no code page touches the UTF-8 and no "\n" grows a
// "\r" that the parent would keep in its values.
void write_out(std::string_view text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// This program's environment with `changes` applied, as a block for CreateProcessW.
std::wstring environment_block(const std::map<std::wstring, std::wstring>& changes) {
  std::map<std::wstring, std::wstring> vars;
  LPWCH strings = GetEnvironmentStringsW();
  // Each entry ends in a NUL and the list in an empty entry, so the walk stops when the step past
  // a terminator lands on another NUL.
  for (LPWCH p = strings; *p != 0; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // Searching from index 1 cuts "=C:=C:\dir" at index 3, giving the name "=C:" and the value
    // "C:\dir".
    size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with "="
    if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) vars[name] = value;
  std::wstring block;
  // Rebuilds the same layout: A=1 and B=2 become "A=1", NUL, "B=2", NUL, and the line below adds
  // the closing NUL.
  for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
  block += L'\0';
  return block;
}

// The exit code starts at 1, so a pipe or process that could not be made does not pass for a
// successful run.
struct Report {
  DWORD exit_code = 1;
  std::map<std::string, std::string> values;
};

// Starts this program again in its reporting role and collects its lines.
Report run_report(const std::wstring& argument, const std::map<std::wstring, std::wstring>& changes) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Both the program path and the argument are quoted, so spaces do not split them. The child then
  // sees itself as argument 0, the flag as 1 and `argument` as 2.
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + common::to_wide(kReportFlag) + L" \"" + argument + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  Report report;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return report;
  // Both pipe ends were created inheritable; the child needs only the write end, so the read end
  // is withdrawn before it starts.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring block = environment_block(changes);
  // Handle inheritance must be on for the child to get the pipe, and the flag tells the system
  // that the block is UTF-16. The command is passed through data() because CreateProcessW may
  // write to that buffer.
  BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                block.data(), nullptr, &startup, &process);
  // The parent's copy has to go before the read loop: while any write end is open the pipe does
  // not end, and the last ReadFile would wait forever.
  CloseHandle(write_end);
  std::string out;
  if (started) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    // Waiting comes after the pipe is drained, because a child blocked on a full pipe would never
    // exit.
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &report.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  // Splits the output into lines and each line at its first "=", so a value may itself contain
  // "=". A last line without a newline is taken too, and lines without "=" are dropped.
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) report.values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return report;
}

}  // namespace

// Runs in the child started by run_report, which parses these NAME=value lines. The "ARG" and
// "ADB" keys and the placeholder texts are matched by the test below, so they change together.
int report_process_text(int argc, char** argv) {
  std::string out;
  for (const char* name : kReported) {
    auto value = common::env_unicode(name);
    out += std::string(name) + "=" + (value ? *value : std::string("<unset or not Unicode>")) + "\n";
  }
  // Index 2 is the argument itself, after the program and the role flag.
  auto args = common::command_line_args(argc, argv);
  out += "ARG=" + (args.size() > 2 ? args[2] : std::string("<none>")) + "\n";
  // The test puts a fake adb.exe in a folder outside ASCII that is listed in PATH, and expects its
  // full path back here.
  auto adb = devices::platform_tool::find("adb.exe", {});
  out += "ADB=" + (adb ? *adb : std::string("<not found>")) + "\n";
  write_out(out);
  return 0;
}

TEST(ProcessText, EnvironmentAndArgumentsArriveAsTheSameUtf8) {
  ScratchFolder scratch;
  const std::filesystem::path profile = scratch.path() / std::wstring(kUnicodeWide);
  const std::filesystem::path tools = profile / L"platform-tools";
  ASSERT_TRUE(std::filesystem::create_directories(tools));
  write_file(tools / L"adb.exe", "not really adb");
  const std::wstring local = profile.native() + L"\\AppData\\Local";
  // One entry outside ASCII must not make the whole PATH unusable.
  const std::wstring path = L"C:\\windows\\system32;" + tools.native();

  // The lone surrogate goes through the wide block unchanged, so refusing it is left to the
  // child's own reading.
  Report report = run_report(std::wstring(kUnicodeWide),
                             {{L"USERPROFILE", profile.native()}, {L"LOCALAPPDATA", local}, {L"PATH", path},
                              {L"VCA_LONE_SURROGATE", lone_surrogate_name(L"a", L"b")}});

  // Checked first, since a child that failed would leave the values below empty or partial.
  ASSERT_EQ(report.exit_code, 0u);
  EXPECT_EQ(report.values["USERPROFILE"], common::to_utf8(profile.native()));
  EXPECT_EQ(report.values["LOCALAPPDATA"], common::to_utf8(local));
  EXPECT_EQ(report.values["PATH"], common::to_utf8(path));
  EXPECT_EQ(report.values["ARG"], kUnicodeText);
  EXPECT_EQ(report.values["ADB"], common::to_utf8((tools / L"adb.exe").native()));
  EXPECT_EQ(report.values["VCA_LONE_SURROGATE"], "<unset or not Unicode>");
  // Guards the comparisons above: had the conversion lost the characters on both sides alike, they
  // would still agree.
  EXPECT_NE(report.values["USERPROFILE"].find(kUnicodeText), std::string::npos);
}

// The variables are changed while the process runs, so a copy taken at startup would fail here.
// Empty must give an empty string and unset must give nullopt.
TEST(ProcessText, VariablesAreReadLiveAndEmptyIsNotUnset) {
  set_env(L"VCA_TEST_EMPTY", L"");
  set_env(L"VCA_TEST_UNSET", nullptr);
  set_env(L"VCA_TEST_LONE", lone_surrogate_name(L"x", L"y").c_str());
  EXPECT_EQ(common::env("VCA_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(common::env("VCA_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(common::env_unicode("VCA_TEST_LONE"), std::nullopt);
  // The two readers differ on an unpaired surrogate: env puts U+FFFD (bytes EF BF BD) in its
  // place, while env_unicode gives nothing.
  EXPECT_EQ(common::env("VCA_TEST_LONE"), std::optional<std::string>("x\xEF\xBF\xBDy"));
  // Longer than a first guess at the buffer.
  std::wstring long_value(5000, L'\u00E9');
  // The 5000 characters take two bytes each in UTF-8, so the result is 10000 bytes long.
  set_env(L"VCA_TEST_LONG", long_value.c_str());
  EXPECT_EQ(common::env_unicode("VCA_TEST_LONG"), common::to_utf8(long_value));
}

TEST(PathText, PathsAndTextConvertThroughUtf16) {
  const std::filesystem::path joined = std::filesystem::path(L"C:\\base") / common::path_from_utf8(kUnicodeText);
  EXPECT_EQ(joined.native(), L"C:\\base\\" + std::wstring(kUnicodeWide));
  EXPECT_EQ(common::path_utf8_lossy(joined), "C:\\base\\" + std::string(kUnicodeText));
  const std::filesystem::path odd(lone_surrogate_name(L"bad", L"name"));
  EXPECT_EQ(common::path_utf8_lossy(odd), "bad\xEF\xBF\xBDname");
  EXPECT_EQ(common::path_utf8(odd), std::nullopt);
  // For a path that is valid Unicode, the strict and the lossy conversion must agree.
  EXPECT_EQ(common::path_utf8(joined), common::path_utf8_lossy(joined));
}

// Wine refuses to create such a name, so the rules that meet one are checked on the path itself;
// on Windows any program of the user can make one.
TEST(PathText, ANameWithAnUnpairedSurrogateHasNoTextButAStandIn) {
  const std::filesystem::path odd = std::filesystem::path(L"C:\\Temp") / lone_surrogate_name(L"100_bad", L".tmp");
  EXPECT_THROW((void)odd.string(), std::exception);  // why the agent never asks a path for string()
  EXPECT_EQ(common::path_utf8(odd.filename()), std::nullopt);
  EXPECT_EQ(common::path_utf8_lossy(odd), "C:\\Temp\\100_bad\xEF\xBF\xBD.tmp");
  // A name without a text form falls back to the fixed "file", while a valid one outside ASCII,
  // checked next, keeps its own name.
  EXPECT_EQ(remediate::backup_entry_name(odd), "file");
  EXPECT_EQ(remediate::backup_entry_name(std::filesystem::path(L"C:\\Temp") / std::wstring(kUnicodeWide)), kUnicodeText);
}

}  // namespace wine_tests
