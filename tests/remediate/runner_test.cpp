/*
 * Runs the program runner and the Android and Windows helpers built on it against small shell
 * scripts in a temporary folder, so no real device or system tool is involved. The first tests
 * cover the runner itself: raw streams and exit code, then the variant that joins both streams
 * into text and enforces a time limit. The Android tests go on from there, from parsing the device
 * list to picking a device, quoting shell arguments and checking package names. Time limit and
 * Windows tool folder are process-wide test hooks, so a test that changes one has to put it back.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>

#include "remediate/runner.h"
#include "fake_adb.h"
#include "support/fake_tools.h"

using namespace remediate;
using remediate_test::add_fake_adb;
using test_support::FakeTools;

namespace {

// Restores the adb limit whatever a test set.
struct AdbLimit {
  explicit AdbLimit(std::chrono::milliseconds limit) { test_hooks::set_adb_limit(limit); }
  // Runs on an early return from a failed ASSERT too, so a short limit does not leak into later
  // tests.
  ~AdbLimit() { test_hooks::set_adb_limit(actions::kAdbLimit); }
};

}  // namespace

TEST(RunProgram, GivesRawStreamsAndSignedExitCodeWithEmptyInput) {
  FakeTools tools;
  // Reads standard input to its end (an inherited terminal would block), writes binary bytes and a
  // large amount on both streams so that neither pipe may wait for the other.
  tools.add_script("tool",
                   "/bin/cat >/dev/null\n"
                   "printf 'out\\377\\n'\n"
                   "/usr/bin/head -c 300000 /dev/zero\n"
                   "/usr/bin/head -c 300000 /dev/zero >&2\n"
                   "printf 'err' >&2\n"
                   "exit 3\n");
  // Each stream carries 300000 bytes, more than a pipe usually holds. A runner that read one
  // stream to its end before the other would deadlock with the script.
  auto out = run_program(tools.path("tool"), {"a b"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->exit_code, 3);
  // Five bytes: "out", the byte 0xFF and a newline. The invalid UTF-8 byte has to come through
  // unchanged, unlike in the text variant tested next.
  EXPECT_EQ(out->out.substr(0, 5), "out\xff\n");
  EXPECT_EQ(out->out.size(), 5u + 300000u);
  EXPECT_EQ(out->err.size(), 300000u + 3u);
  EXPECT_EQ(out->err.substr(out->err.size() - 3), "err");
  EXPECT_EQ(tools.calls("tool"), std::vector<std::string>{"a b"});

  auto missing = run_program(tools.path("absent"), {});
  ASSERT_FALSE(missing);
  // The message names only the failed step; the cause from the system sits further down the chain,
  // hence at least two entries.
  EXPECT_EQ(missing.error().message(), "running " + tools.path("absent"));
  EXPECT_GE(missing.error().chain().size(), 2u);
}

TEST(RunWithTimeout, CombinesStreams) {
  FakeTools tools;
  // The text is standard output, then a newline and standard error as written, unless standard
  // error is blank. So "a\377" with " b " gives "a", the replacement character, a newline and " b
  // ", while an empty output with an error starts with the newline. A non-zero exit code is no
  // failure here: "Success" with exit 1 is still returned.
  struct Case {
    const char* script;
    const char* text;
  } cases[] = {
      {"printf 'listing\\n'; printf ' \\n\\t ' >&2", "listing\n"},
      {"printf 'error: closed\\n' >&2", "\nerror: closed\n"},
      {"printf 'Success'; exit 1", "Success"},
      {"printf 'a\\377'; printf ' b ' >&2", "a\xEF\xBF\xBD\n b "},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "t" + std::to_string(n++);
    tools.add_script(name, c.script);
    auto text = actions::run_with_timeout(tools.path(name), {});
    ASSERT_TRUE(text) << c.script;
    EXPECT_EQ(*text, c.text) << c.script;
  }
}

TEST(RunWithTimeout, KillsAndReapsAChildPastTheLimit) {
  FakeTools tools;
  // exec makes sleep take over the shell's pid, so the pid written to the file is that of the
  // process that has to be killed.
  tools.add_script("hang", "echo $$ > \"$d/pid\"\nexec /bin/sleep 30\n");
  AdbLimit limit(std::chrono::seconds(3));  // long enough for the quick calls on a loaded machine
  auto text = actions::run_with_timeout(tools.path("hang"), {"devices"});
  ASSERT_FALSE(text);
  // The message says 20s although the limit in force is 3 s: its text does not follow the test
  // hook.
  EXPECT_EQ(text.error().to_string(), tools.path("hang") + " timed out after 20s");
  int pid = 0;
  std::ifstream(tools.path("pid")) >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: the pid names no process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only asks whether the pid exists. A zombie would still answer with success, so ESRCH
  // shows that the child was waited for as well.
  EXPECT_EQ(errno, ESRCH);

  auto missing = actions::run_with_timeout(tools.path("absent"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "running " + tools.path("absent"));
}

TEST(AndroidTarget, AuthorizedSerialsTable) {
  // A serial counts when the word after it is exactly "device". The first line is dropped whatever
  // it holds, which is why A0 is not in the result of the fifth case. Carriage returns, runs of
  // blanks and trailing details such as "usb:1-1" do no harm.
  struct Case {
    const char* listing;
    std::vector<std::string> serials;
  } cases[] = {
      {"List of devices attached\n", {}},
      {"List of devices attached\nA1\tunauthorized\nB2\toffline\n\n", {}},
      {"List of devices attached\nA1\tdevice\nB2\tunauthorized\n", {"A1"}},
      {"List of devices attached\r\nA1\tdevice\r\nB2   device usb:1-1 product:x\r\n", {"A1", "B2"}},
      {"A0\tdevice\nA1 \t device\nlonely\nA2\trecovery\nA3\tsideload\n", {"A1"}},
      {"List\nA1\xC2\xA0" "device\n", {"A1"}},  // a no-break space separates too
  };
  for (const auto& c : cases) EXPECT_EQ(actions::authorized_serials(c.listing), c.serials) << c.listing;
}

TEST(AndroidTarget, PicksTheOneAuthorizedDevice) {
  struct Case {
    const char* devices;
    std::string result;
  } cases[] = {
      {"List of devices attached\n", "error: no authorized Android device is currently connected"},
      {"List of devices attached\nA1\tunauthorized\n", "error: no authorized Android device is currently connected"},
      {"List of devices attached\nA1\tunauthorized\nB2\tdevice\n", "B2"},
      {"List of devices attached\nA1\tdevice\nB2\tdevice\nC3\toffline\n",
       "error: more than one Android device is connected — disconnect all but the one to fix, then try again"},
  };
  for (const auto& c : cases) {
    // Fresh tools for each case, so the recorded calls are those of this case alone: a single
    // "devices".
    FakeTools tools;
    add_fake_adb(tools, c.devices);
    auto serial = actions::pick_android_device(tools.path("adb"));
    EXPECT_EQ(serial ? *serial : "error: " + serial.error().to_string(), c.result) << c.devices;
    EXPECT_EQ(tools.calls("adb"), std::vector<std::string>{"devices"});
  }
}

TEST(AndroidTarget, ShellArgumentsReachTheDeviceAsOneWordEach) {
  FakeTools tools;
  add_fake_adb(tools, "");
  tools.add_script("words", "for a; do printf '[%s]\\n' \"$a\"; done\n");
  tools.add_script("reboot", "");
  // adb hands its arguments to a shell on the device, which would split and expand them again.
  // Unquoted, "com.x;reboot" and "$(reboot)" would run the recording reboot script; quoted, they
  // arrive as plain words, and the empty argument survives too.
  auto text = actions::adb_shell(tools.path("adb"), "SER", {"words", "com.x y", "com.x;reboot", "it's", "$(reboot)", ""});
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "[com.x y]\n[com.x;reboot]\n[it's]\n[$(reboot)]\n[]\n");
  EXPECT_TRUE(tools.calls("reboot").empty());
  ASSERT_EQ(tools.calls("adb").size(), 1u);
  EXPECT_EQ(tools.calls("adb")[0].substr(0, 14), "-s SER shell '");
}

// The package manager's filter also matches parts of names, so asking for com.example.app can list
// com.example.appx. Only a whole line counts, with trailing blanks and carriage return ignored.
TEST(AndroidTarget, PackageInstalledNeedsTheExactLine) {
  struct Case {
    const char* listing;
    bool installed;
  } cases[] = {
      {"package:com.example.appx\n", false},
      {"package:com.example.app   \r\n", true},
      {"package:com.example.appx\npackage:com.example.app\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    add_fake_adb(tools, "");
    tools.add("pm", {{"list packages com.example.app", c.listing}});
    auto installed = actions::package_installed(tools.path("adb"), "S", "com.example.app");
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, c.installed) << c.listing;
  }
}

TEST(AndroidTarget, ProtectedAndWellFormedPackages) {
  EXPECT_TRUE(actions::is_protected_package("com.android.settings"));
  EXPECT_TRUE(actions::is_protected_package("android"));
  EXPECT_FALSE(actions::is_protected_package("com.android.Settings"));
  EXPECT_FALSE(actions::is_protected_package("com.android.settings2"));
  EXPECT_FALSE(actions::is_protected_package("androidx"));

  for (const char* good : {"com.example.app", "a", "com.x_y.Z9", "android"}) EXPECT_TRUE(actions::is_package_name(good)) << good;
  // Each part between dots must start with a letter and go on with letters, digits or underscores.
  // That keeps out "-k", which adb could read as an option, and shell characters such as ";" and
  // "'".
  for (const char* bad : {"", "-k", "com.x;reboot", "com x", "com..x", ".com", "com.", "com.9x", "_x", "com.x'"})
    EXPECT_FALSE(actions::is_package_name(bad)) << bad;
}

TEST(WindowsTools, RunFromTheSystemFolderOnlyAndKeepTheirBareNames) {
  for (const char* tool : {"ipconfig", "DISM", "sfc", "reg", "powershell"}) {
    auto path = windows_tool_path(tool);
#ifdef _WIN32
    ASSERT_TRUE(path);
    EXPECT_TRUE(std::filesystem::path(*path).is_absolute()) << *path;
#else
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().to_string(),
              fmt::format("running {0}: {0} is a Windows tool and is not available on this system", tool));
#endif
  }
  // A tool outside the five never runs, whatever is on the machine.
  EXPECT_FALSE(windows_tool_path("sh"));

  FakeTools tools;
  tools.add_script("reg", "printf 'ok'\n");
  test_hooks::set_windows_tool_folder(std::filesystem::path(tools.dir()));
  auto out = run_windows_tool("reg", {"query", "HKCU\\X"});
  // Reset before the assertions, as a failed ASSERT_TRUE would leave the test with the hook still
  // set.
  test_hooks::set_windows_tool_folder(std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "ok");
}
