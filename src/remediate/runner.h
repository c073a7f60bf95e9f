// Running the external programs that repairs use: the Windows tools (no time limit, raw output) and
// adb (20 s at most, one text), with the Android helpers that choose the phone and talk to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace remediate {

// exit_code (signed 32-bit), raw standard output and standard error.
using ProgramOutput = common::ChildOutput;

// Runs the program to its end with no limit, an empty standard input and no console window; both
// streams are drained while it runs. Error: "running {program}" over the system's error.
common::Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args);

// The Windows tools a repair may run: "ipconfig", "DISM", "sfc", "reg", "powershell". They run by
// their full path in the system folder (never searched for, so a copy planted beside the agent or in
// the current folder never runs); errors keep the bare name ("running reg"). Where the system has no
// such tools: "running {tool}" over "{tool} is a Windows tool and is not available on this system".
common::Result<ProgramOutput> run_windows_tool(std::string_view tool, const std::vector<std::string>& args);

// Variables added to a child's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The same with variables added to the tool's environment.
common::Result<ProgramOutput> run_windows_tool(std::string_view tool, const std::vector<std::string>& args,
                                               const Environment& environment);

// The full path a Windows tool runs from, or the "not available" error.
common::Result<std::string> windows_tool_path(std::string_view tool);

namespace actions {

inline constexpr std::chrono::milliseconds kAdbLimit{20000};

// Runs the program for at most the limit (strictly more is too late: the child is killed and reaped),
// standard input inherited. The combined text: standard output, then a line feed and standard error
// when that holds more than white space; the exit code is not looked at. Errors: "running {program}"
// over the system's error, "{program} timed out after 20s".
common::Result<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args);

// The serials in state "device" of an "adb devices" listing, in listing order.
std::vector<std::string> authorized_serials(std::string_view listing);

// The one authorised device's serial; "no authorized Android device is currently connected" or
// "more than one Android device is connected — disconnect all but the one to fix, then try again".
common::Result<std::string> pick_android_device(const std::string& adb);

// `adb -s {serial} shell` with each argument single-quoted for the device's shell, so every argument
// reaches the device command as exactly one word.
common::Result<std::string> adb_shell(const std::string& adb, const std::string& serial,
                                      const std::vector<std::string>& args);

// The argument quoted for a POSIX shell: 'it'\''s'.
std::string shell_quote(std::string_view arg);

// A line "package:{package}" (trimmed) in `pm list packages {package}`.
common::Result<bool> package_installed(const std::string& adb, const std::string& serial, const std::string& package);

// The seven packages the agent never uninstalls, compared exactly.
bool is_protected_package(std::string_view package);

// A package name as Android writes them: words of ASCII letters, digits and "_", each starting with
// a letter, joined by ".".
bool is_package_name(std::string_view package);

}  // namespace actions

// Settings only a test process makes; the shipped agent never calls these, and reads no environment
// variable or file for them.
namespace test_hooks {
// Windows tools then run as "{folder}/{tool}" (scripts that stand in for them).
void set_windows_tool_folder(std::optional<std::filesystem::path> folder);
// The adb limit (normally 20 s).
void set_adb_limit(std::chrono::milliseconds limit);
}  // namespace test_hooks

}  // namespace remediate
