// The real binary's "--diagnose-android" and "--diagnose-apple" reports, with small scripts standing
// in for adb, fastboot, idevice_id and ideviceinfo, and with Debian's own tools where installed (no
// phone attached). The Apple cases run inside `unshare -rm` over a fixture /sys.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fake_tools.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/usb_sysfs_fixture.h"

using test_support::FakeTools;
using test_support::run_process;
using test_support::TempDir;

namespace {

const std::string kAgent = VCA_AGENT_BINARY;
// Two spaces and 58 line characters. The character takes several bytes in UTF-8, so it is appended
// as a string; the std::string(count, char) form could not hold it.
const std::string kRule = "  " + [] {
  std::string s;
  for (int i = 0; i < 58; ++i) s += "─";
  return s;
}();

// Starts with a newline because it follows the "using" line, which gives the blank line between
// them. No closing sentence comes after it: with no device listed, the report ends here.
const std::string kNoAndroidDevice =
    "\n"
    "  No Android device is connected.\n"
    "\n"
    "  If one is plugged in but not listed:\n"
    "    - the cable may be charge-only, which carries power but no data\n"
    "    - USB debugging may be off (Settings > Developer options)\n"
    "    - a phone in the bootloader needs fastboot, which is also searched\n"
    "\n";
const std::string kAndroidClosing = "  Every command run above is read-only. Nothing was written to any device.\n\n";
const std::string kAppleClosing = "  Everything above was read only. Nothing was written to any device.\n\n";

// The agent sees only `path` and a fresh HOME; no SDK variable of this machine takes part.
test_support::ProcessOptions options(const std::string& path, const std::string& home) {
  // NO_COLOR keeps escape codes out of the output, which the tests compare byte by byte. The
  // nullopt entries are variables the child must not have, so a value set on the test machine
  // cannot change where tools are looked for.
  test_support::ProcessOptions o;
  o.env = {{"PATH", path},          {"HOME", home},         {"NO_COLOR", "1"},           {"VELKARION_LOG", std::nullopt},
           {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", std::nullopt}, {"ANDROID_HOME", std::nullopt},
           {"ANDROID_SDK_ROOT", std::nullopt}};
  return o;
}

// "--diagnose-apple" in a user and mount namespace over a fixture /sys, after the shell `setup`.
test_support::ProcessResult diagnose_apple(const std::string& sys, const std::string& setup,
                                           const test_support::ProcessOptions& o) {
  // unshare -r maps the caller to root in a new user namespace and -m gives it its own mounts, so
  // the bind over /sys needs no real root and vanishes with the process. After the script, sh
  // takes the agent as $0, the flag as $1 and the fixture as $2. `setup` is pasted in as shell
  // text, so a case with nothing to do passes "true"; an empty string would be a syntax error.
  // Programs are named by full path because PATH may hold just the fakes. exec puts the agent in
  // the shell's place, so the exit code is the agent's own.
  return run_process("/usr/bin/unshare",
                     {"-rm", "/bin/sh", "-c", "/bin/mount --bind \"$2\" /sys; " + setup + "; exec \"$0\" \"$1\"", kAgent,
                      "--diagnose-apple", sys},
                     o);
}

}  // namespace

TEST(AndroidReportBinary, WithoutAdbItExplainsWhereToGetIt) {
  FakeTools empty;
  TempDir home;
  // PATH is a directory with no tools in it and HOME is fresh, so neither can supply an adb. The
  // exit code is still 0: a missing tool is a result to report, not an error.
  auto r = run_process(kAgent, {"--diagnose-android"}, options(empty.dir(), home.path()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "  Android platform-tools were not found.\n"
            "\n"
            "  This is a dependency, not a failure: adb is Google's own tool and\n"
            "  cannot be bundled here. Install it and this command will find it\n"
            "  automatically — PATH, an Android Studio SDK, and ANDROID_HOME are\n"
            "  all searched.\n"
            "\n"
            "    https://developer.android.com/tools/releases/platform-tools\n"
            "\n");
}

// adb starts its server on first use; the server keeps running and must not hold the report up.
TEST(AndroidReportBinary, DebiansAdbWithoutAPhone) {
  if (!std::filesystem::exists("/usr/bin/adb")) GTEST_SKIP() << "Debian's adb is not installed";
  TempDir home;
  auto o = options("/usr/bin:/bin", home.path());
  // A port of its own keeps this run away from an adb server that may already be running on the
  // machine.
  o.env["ANDROID_ADB_SERVER_PORT"] = std::to_string(test_support::unused_loopback_port());
  // The server writes its log (adb.<uid>.log) to TMPDIR and leaves it there.
  o.env["TMPDIR"] = home.path();
  auto r = run_process(kAgent, {"--diagnose-android"}, o);
  // Takes the same options as the run above, so it reaches the server on that port and not another
  // one. It also has to come before the temporary home, which holds the server's log, is removed.
  run_process("/usr/bin/adb", {"kill-server"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\n  using /usr/bin/adb\n" + kNoAndroidDevice);
}

TEST(AndroidReportBinary, DevicesInListOrderWithTheirFindings) {
  FakeTools tools;
  TempDir home;
  // Each key is the argument list of one call and each value is what the fake prints for it. This
  // entry has no model, so the heading falls back to "Android device". No getprop answer is given
  // either, and the report then leaves out the version lines instead of failing.
  tools.add("adb", {{"devices -l", "List of devices attached\nPLAIN device usb:1\n"}});
  auto plain = run_process(kAgent, {"--diagnose-android"}, options(tools.dir(), home.path()));
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "\n  using " + tools.path("adb") + "\n\n" + kRule +
                           "\n  Android device   [PLAIN]\n  state: Device\n\n"
                           "  Nothing to report — this device looks healthy.\n\n" +
                           kAndroidClosing);

  // U1 has not approved debugging, and no further answers are scripted for it. A1 answers both
  // follow-up calls, one for the version and patch level and one for the airplane mode setting.
  tools.add("adb", {{"devices -l", "List of devices attached\nU1 unauthorized usb:1\nA1 device model:Pixel_7\n"},
                    {"-s A1 shell getprop",
                     "[ro.build.version.release]: [14]\n[ro.build.version.security_patch]: [2024-08-05]\n"},
                    {"-s A1 shell settings get global airplane_mode_on", "1\n"}});
  auto two = run_process(kAgent, {"--diagnose-android"}, options(tools.dir(), home.path()));
  EXPECT_EQ(two.exit_code, 0) << two.err;
  // Devices keep the order of the list, not of severity: U1 with a mere warning comes before A1
  // with a critical finding. Within A1 the critical finding is printed before the warning.
  EXPECT_EQ(two.out,
            "\n  using " + tools.path("adb") + "\n\n" + kRule +
                "\n  Android device   [U1]\n  state: Unauthorized\n\n"
                "  [WARNING ] USB debugging has not been approved\n"
                "      The phone is connected and responding, but it has not been told to trust this computer.\n"
                "      -> Unlock the phone and tap Allow on the 'Allow USB debugging?' prompt. If no prompt appears, "
                "unplug and replug the cable.\n\n"
                "\n" + kRule +
                "\n  Pixel_7   [A1]\n  state: Device\n  Android 14\n  security patch: 2024-08-05\n\n"
                "  [CRITICAL] Security updates are years out of date\n"
                "      The security patch level is 2024-08-05, roughly 24 months behind.\n"
                "      -> This device is missing years of security fixes. If updates are still offered, install "
                "them; if not, it should not be used for banking or work email.\n\n"
                "  [WARNING ] Airplane mode is on\n"
                "      The airplane_mode_on setting is 1.\n"
                "      -> Turn airplane mode off. This alone accounts for \"no calls, no data, no wifi\" far more "
                "often than an actual fault.\n\n" +
                kAndroidClosing);
}

TEST(AppleReportBinary, NoAppleDevice) {
  TempDir sys;
  // A device is present on the bus, but its vendor id is 18d1 where the other cases use 05ac. The
  // report must therefore go by the vendor and not by finding some USB device.
  test_support::write_single_usb_device_sysfs(sys.path(), "18d1", "4ee7", "Pixel 7");
  FakeTools empty;
  TempDir home;
  auto r = diagnose_apple(sys.path(), "true", options(empty.dir(), home.path()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "  No Apple device is connected.\n"
            "\n"
            "  If one is plugged in but not listed, the cable may be charge-only —\n"
            "  it carries power but no data, and produces exactly this.\n"
            "\n");
}

TEST(AppleReportBinary, RecoveryWithoutTheTools) {
  TempDir sys;
  test_support::write_single_usb_device_sysfs(sys.path(), "05ac", "1281", "iPhone");
  FakeTools empty;
  TempDir home;
  // Empty file systems hide tools installed in these two directories, in case they are looked up
  // outside PATH. The order matters where /bin is a link to /usr/bin: covering /usr/bin also hides
  // /bin/mount, so it has to come last.
  auto r = diagnose_apple(sys.path(), "/bin/mount -t tmpfs tmpfs /usr/local/bin; /bin/mount -t tmpfs tmpfs /usr/bin",
                          options(empty.dir(), home.path()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The mode follows the product id: 1281 gives Recovery here, while 12a8 with the same vendor and
  // name gives Normal in the cases below. This finding needs USB data alone, so it appears even
  // without the tools.
  EXPECT_EQ(r.out,
            "\n"
            "  ── iPhone  (05ac:1281)\n"
            "     mode: Recovery\n"
            "     [WARNING ] The device is in recovery mode\n"
            "         The screen shows a cable pointing at a computer. iOS is not running, but the device is powered "
            "and responding over USB.\n"
            "         -> Try a force restart first — it exits recovery without touching any data. The button sequence "
            "depends on the model, and on recent iPhones it is: volume up, volume down, then hold the side button "
            "until the Apple logo appears. Only if that fails does the device need restoring, which erases it.\n"
            "\n"
            "  For anything deeper — battery health, storage, iOS version — the\n"
            "  libimobiledevice tools are needed. They are Apple-ecosystem tools\n"
            "  with their own licence and cannot be bundled here.\n"
            "\n"
            "    https://libimobiledevice.org/\n"
            "\n");
}

// The part of the report that comes from USB alone. What the tools say about each device follows
// it.
const std::string kNormalIphoneBlock = "\n  ── iPhone  (05ac:12a8)\n     mode: Normal\n\n";

TEST(AppleReportBinary, DebiansToolsWithoutAPhone) {
  if (!std::filesystem::exists("/usr/bin/idevice_id")) GTEST_SKIP() << "libimobiledevice-utils is not installed";
  TempDir sys;
  test_support::write_single_usb_device_sysfs(sys.path(), "05ac", "12a8", "iPhone");
  TempDir home;
  // The real tools are found through PATH, but the fixture device is just files under /sys and
  // cannot answer them. So the USB block stands alone, without the advice to install the tools.
  auto r = diagnose_apple(sys.path(), "true", options("/usr/bin:/bin", home.path()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kNormalIphoneBlock + kAppleClosing);
}

TEST(AppleReportBinary, DeviceReportsFromTheTools) {
  TempDir sys;
  test_support::write_single_usb_device_sysfs(sys.path(), "05ac", "12a8", "iPhone");
  FakeTools tools;
  TempDir home;
  // The list is untidy on purpose: a carriage return after the first id, a line of blanks and
  // noise on stderr. The calls checked at the end show that just the two ids, trimmed, are used.
  tools.add_script("idevice_id", "printf 'UNTRUSTED\\r\\n  \\nFULL\\n'; printf 'ERROR: noise\\n' >&2\n");
  tools.add("ideviceinfo",
            {{"-u UNTRUSTED", "ERROR: Could not connect to lockdownd: pairing dialog response pending\n"},
             {"-u FULL",
              "DeviceName: Ann's iPhone\nProductVersion: 17.5\nTotalDiskCapacity: 64000000000\n"
              "AmountDataAvailable: 3000000000\nPasswordProtected: false\n"},
             {"-u FULL -q com.apple.mobile.battery", "DesignCapacity: 3000\nAppleRawMaxCapacity: 2350\nCycleCount: 1000\n"}});
  auto r = diagnose_apple(sys.path(), "true", options(tools.dir(), home.path()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Storage: 3 of 64 GB free is 4.69%, and the expected 96% fits that share cut to 4 and taken
  // from 100; rounding the used share of 95.3% would give 95. Battery: 2350 of 3000 is 78.3%,
  // shown as 78 and below the 80 named in the advice. Warnings come before the INFO findings.
  EXPECT_EQ(r.out,
            kNormalIphoneBlock +
                "  ── UNTRUSTED\n"
                "     [WARNING ] This computer is not trusted by the device\n"
                "         The device is connected and responding, but has not been told to trust this computer, so "
                "nothing further can be read from it.\n"
                "         -> Unlock the device and tap Trust on the 'Trust This Computer?' prompt, then enter its "
                "passcode. If no prompt appears, unplug and replug the cable — the prompt only shows while the "
                "device is unlocked.\n"
                "\n"
                "  ── Ann's iPhone\n"
                "     iOS 17.5\n"
                "     [WARNING ] Storage is nearly full\n"
                "         96% used, 3.0 GB free.\n"
                "         -> Free some space. iOS needs headroom to install updates, and performance degrades well "
                "before storage reaches 100%.\n"
                "     [WARNING ] The battery is worn out\n"
                "         Battery health is 78% of its original capacity.\n"
                "         -> Below 80% Apple itself recommends replacement. This is why the phone no longer lasts a "
                "day, and why it may shut down suddenly when cold or under load.\n"
                "     [INFO    ] No passcode is set\n"
                "         The device has no passcode, so its contents are not encrypted at rest.\n"
                "         -> Worth setting one. Without it, anyone holding the device can read everything on it.\n"
                "     [INFO    ] The battery has had heavy use\n"
                "         1000 charge cycles.\n"
                "         -> Well past the point where capacity loss is expected. Read alongside the health "
                "percentage rather than on its own.\n"
                "\n" +
                kAppleClosing);
  // The untrusted device's battery is never asked for.
  EXPECT_EQ(tools.calls("ideviceinfo"),
            (std::vector<std::string>{"-u UNTRUSTED", "-u FULL", "-u FULL -q com.apple.mobile.battery"}));
}

// A stuck idevice_id is given up at the tool limit (20 s); the report still ends.
TEST(AppleReportBinary, AStuckDeviceListIsGivenUpAtTheLimit) {
  TempDir sys;
  test_support::write_single_usb_device_sysfs(sys.path(), "05ac", "12a8", "iPhone");
  FakeTools tools;
  TempDir home;
  // exec keeps the shell's process id, so the number written to the file is that of the sleep
  // itself.
  tools.add_script("idevice_id", "echo $$ > \"$d/pid\"\nexec /bin/sleep 120\n");
  tools.add("ideviceinfo", {});
  auto o = options(tools.dir(), home.path());
  // Lies between the tool limit of 20 s and the sleep of 120 s, so a report that waited for the
  // sleep to end would show up as timed out.
  o.timeout = std::chrono::seconds(90);
  auto r = diagnose_apple(sys.path(), "true", o);
  // Stays 0 if the file is missing. The check before kill matters, since kill with 0 would signal
  // the test's own process group. The id is valid out here because unshare was not asked for a new
  // process namespace.
  pid_t pid = 0;
  std::ifstream(tools.path("pid")) >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Giving up on the list counts as having no ids: the USB block and the closing remain, and
  // ideviceinfo is not called.
  EXPECT_EQ(r.out, kNormalIphoneBlock + kAppleClosing);
  EXPECT_TRUE(tools.calls("ideviceinfo").empty());
}
