/*
 * Starts the external programs for repairs and reads what they print. Windows tools go through
 * windows_tool_path, which turns a bare name into a full path, and then run_to_end, which waits
 * without a limit. adb goes through run_with_timeout, on which adb_shell, pick_android_device and
 * package_installed are built; a caller picks the device first and passes its serial to the
 * others. The only shared state is the two test settings, one behind a mutex and one atomic.
 */
#include "remediate/runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "common/text.h"
#include "common/wide.h"
#include "devices/android.h"
#include "devices/platform_tool.h"
#include "remediate/tool_folder.h"

namespace remediate {

namespace {

// Guards g_tool_folder, whose path cannot be read while another thread assigns it; the limit below
// is a plain number and needs only an atomic.
std::mutex g_tool_mutex;
std::optional<std::filesystem::path> g_tool_folder;                 // set by tests only
std::atomic<std::chrono::milliseconds::rep> g_adb_limit{actions::kAdbLimit.count()};  // tests may shorten it

// Names are compared exactly, case included: "DISM" is found and "dism" is refused.
constexpr std::array<std::string_view, 5> kWindowsTools = {"ipconfig", "DISM", "sfc", "reg", "powershell"};

// `shown_as` is the name used in errors, so a tool started by its full path is still reported by
// its bare name.
common::Result<ProgramOutput> run_to_end(const std::string& program, const std::vector<std::string>& args,
                                         std::string_view shown_as, const Environment& environment = {}) {
  common::ChildRequest request{program, args, common::ChildInput::Empty, /*hide_console_window=*/true};
  request.extra_environment = environment;
  auto result = common::run_child(request, std::nullopt, common::AtLimit::Kill);
  if (!result) return std::move(result).error().context(fmt::format("running {}", shown_as));
  // Without a limit the child always completes.
  return std::move(**result);
}

}  // namespace

common::Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args) {
  return run_to_end(program, args, program);
}

common::Result<std::string> windows_tool_path(std::string_view tool) {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(g_tool_mutex);
    // Copied so that the lock is not held while paths are built.
    folder = g_tool_folder;
  }
  // A test folder is used for whatever name is asked, before the list of known tools is looked at.
  if (folder) return common::path_utf8_lossy(*folder / common::path_from_utf8(tool));
  bool known = std::find(kWindowsTools.begin(), kWindowsTools.end(), tool) != kWindowsTools.end();
  std::optional<std::string> path = known ? system_tool_path(tool) : std::nullopt;
  // A name outside the list and a known tool for which system_tool_path gives no path end in the
  // same error.
  if (!path) {
    return common::make_error("{} is a Windows tool and is not available on this system", tool)
        .context(fmt::format("running {}", tool));
  }
  return *path;
}

common::Result<ProgramOutput> run_windows_tool(std::string_view tool, const std::vector<std::string>& args) {
  return run_windows_tool(tool, args, {});
}

common::Result<ProgramOutput> run_windows_tool(std::string_view tool, const std::vector<std::string>& args,
                                               const Environment& environment) {
  auto path = windows_tool_path(tool);
  // This error already says "running {tool}", so no context is added a second time.
  if (!path) return std::move(path).error();
  return run_to_end(*path, args, tool, environment);
}

namespace actions {

common::Result<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args) {
  common::ChildRequest request{program, args, common::ChildInput::Inherit, false};
  std::chrono::milliseconds limit{g_adb_limit.load()};
  auto result = common::run_child(request, limit, common::AtLimit::Kill);
  if (!result) return std::move(result).error().context(fmt::format("running {}", program));
  // The outer result holds a failure to run the program; an empty inner value means the limit
  // passed and the child was killed.
  if (!*result) return common::make_error("{} timed out after 20s", program);
  return devices::platform_tool::combined_text((*result)->out, (*result)->err);
}

std::vector<std::string> authorized_serials(std::string_view listing) {
  std::vector<std::string> serials;
  auto lines = devices::android::split_lines(listing);
  // Starts at 1 because the first line of the listing is adb's heading. After it, "emulator-5554
  // device" gives the serial, while a line in state "offline" or "unauthorized" is dropped.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = common::utf8_lossy(lines[i]);
    auto words = common::split_unicode_whitespace(line);
    if (words.size() >= 2 && words[1] == "device") serials.emplace_back(words[0]);
  }
  return serials;
}

common::Result<std::string> pick_android_device(const std::string& adb) {
  auto listing = run_with_timeout(adb, {"devices"});
  if (!listing) return std::move(listing).error();
  // Only authorized devices count, so a second phone still waiting for its authorization does not
  // make the choice ambiguous.
  auto serials = authorized_serials(*listing);
  if (serials.empty()) return common::Error("no authorized Android device is currently connected");
  if (serials.size() > 1) {
    return common::Error(
        "more than one Android device is connected — disconnect all but the one to fix, then try again");
  }
  return std::move(serials.front());
}

std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quoted part, adds an
      // escaped quote and opens a new part. An empty argument still becomes '' and so stays a word
      // of its own.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

common::Result<std::string> adb_shell(const std::string& adb, const std::string& serial,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-s", serial, "shell"};
  // adb joins the words after "shell" with spaces and the device's shell splits them again, so
  // unquoted spaces or ";" would change the command. The serial is read by adb itself and must
  // stay unquoted.
  for (const auto& a : args) full.push_back(shell_quote(a));
  return run_with_timeout(adb, full);
}

common::Result<bool> package_installed(const std::string& adb, const std::string& serial, const std::string& package) {
  auto listing = adb_shell(adb, serial, {"pm", "list", "packages", package});
  if (!listing) return std::move(listing).error();
  const std::string wanted = "package:" + package;
  for (auto line : devices::android::split_lines(*listing)) {
    // pm treats the name as a filter that also matches longer names: asking for com.foo can list
    // com.foo.bar as well. Only the whole line proves that this package is installed.
    if (common::trim_unicode_whitespace(line) == wanted) return true;
  }
  return false;
}

bool is_protected_package(std::string_view package) {
  static constexpr std::array<std::string_view, 7> kProtected = {
      "android",
      "com.android.phone",
      "com.android.systemui",
      "com.android.settings",
      "com.google.android.gms",
      "com.google.android.gsf",
      "com.android.providers.settings",
  };
  return std::find(kProtected.begin(), kProtected.end(), package) != kProtected.end();
}

bool is_package_name(std::string_view package) {
  if (package.empty()) return false;
  // True where a new word must begin: at the start and after each ".". In "a..b" the second "."
  // arrives while it is true and is refused as not a letter; "com." ends with it still true and
  // fails at the return. A single word such as "android" passes.
  bool word_start = true;
  for (char c : package) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (word_start) {
      if (!letter) return false;
      word_start = false;
    } else if (c == '.') {
      word_start = true;
    } else if (!letter && !digit && c != '_') {
      return false;
    }
  }
  return !word_start;  // not ending in "."
}

}  // namespace actions

namespace test_hooks {
// An empty optional switches back to the system's own tools. A call that has already copied the
// folder keeps using the old one.
void set_windows_tool_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(g_tool_mutex);
  g_tool_folder = std::move(folder);
}
// Applies to later runs; one already started has loaded its limit.
void set_adb_limit(std::chrono::milliseconds limit) { g_adb_limit.store(limit.count()); }
}  // namespace test_hooks

}  // namespace remediate
