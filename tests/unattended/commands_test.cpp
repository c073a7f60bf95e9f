// The password commands through the real binary, with its configuration folder in a scratch HOME.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "config/credentials.h"
#include "config/test_support.h"
#include "unattended/password.h"

namespace {

using agent_process::Outcome;
using test_support::read_file;
using test_support::TempDir;

// Printed before the password is read, so it is expected in full even when the input is then
// refused.
const std::string kIntro =
    "\n"
    "  Set an unattended access password for this machine.\n"
    "\n"
    "  This password is permanent: anyone who knows it and this device's\n"
    "  ID can connect at any time, with nobody present to approve it.\n"
    "  It is stored only on this machine, hashed, and is never sent to\n"
    "  the server.\n"
    "\n"
    "  At least 8 characters.\n"
    "\n";

// The device id must match the one registered() stores.
const std::string kClosing =
    "\n"
    "  Unattended access is now ON for device 123 456 789.\n"
    "  Anyone with that ID and this password can connect at any time.\n"
    "  Turn it off with --clear-password.\n"
    "\n";

// A terminal shows each newline as carriage return and newline; dropping the first lets
// expectations use plain newlines.
std::string without_cr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// Gives each test its own scratch home and runs the real binary in it. A test stores credentials
// with registered() if it needs them, runs a command through run() or type(), then checks status,
// output and file. Members are initialised in declaration order, so home must precede config_dir,
// and config_dir must precede path.
class PasswordCommands : public testing::Test {
 protected:
  TempDir home;
  std::filesystem::path config_dir = std::filesystem::path(home.path()) / ".config" / "velkarion" / "velkarion-connect-agent" / "config";
  std::filesystem::path path = config_dir / "credentials.json";

  // Inherited XDG variables would take the place of the folders under HOME and lead the binary out
  // of the scratch folder, so they are removed.
  std::vector<std::string> env() const {
    return agent_process::environment({{"HOME", home.path()},
                                       {"XDG_CONFIG_HOME", std::nullopt},
                                       {"XDG_DATA_HOME", std::nullopt},
                                       {"VELKARION_LOG", std::nullopt},
                                       {"NO_COLOR", "1"}});
  }

  Outcome run(const std::string& flag, const std::optional<std::string>& input) {
    return agent_process::run(VCA_AGENT_BIN, {flag}, input, env());
  }

  // Standard output and standard error both go to the terminal, so error messages have to be
  // looked for in out; err stays empty.
  Outcome type(const std::vector<agent_process::Step>& steps) {
    auto r = agent_process::run_on_terminal(VCA_AGENT_BIN, {"--set-password"}, steps, env());
    r.out = without_cr(r.out);
    return r;
  }

  // Returns what it wrote for later comparison. The recovery members are filled so that a command
  // that drops them is noticed.
  config::Credentials registered(std::optional<std::string> hash = std::nullopt) {
    config::Credentials c;
    c.device_id = "123 456 789";
    c.device_secret = "s3cret-value";
    c.unattended_hash = std::move(hash);
    c.recovery_enabled = true;
    c.recovery_ticket_id = "T-42";
    c.recovery_username = "anna";
    std::filesystem::create_directories(config_dir);
    // EXPECT rather than ASSERT, as gtest's fatal assertions work only in functions returning
    // void.
    EXPECT_TRUE(config::save_credentials(c, path));
    return c;
  }

  // A file replaced by renaming another over it gets a different number even if the bytes are
  // equal. If stat fails, the zeroed struct gives 0.
  ino_t inode() const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
};

// Credentials are looked for before the introduction is printed, hence the empty standard output.
TEST_F(PasswordCommands, BeforeRegistrationOnlyTheErrorIsWrittenOnStandardError) {
  Outcome set = run("--set-password", "Zq7#long-pass\n");
  EXPECT_EQ(set.exit_status, 1);
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err,
            "Error: this machine has not registered yet. Start the agent once so it can              claim a device "
            "id, then set the password.\n");

  Outcome clear = run("--clear-password", std::nullopt);
  EXPECT_EQ(clear.exit_status, 1);
  EXPECT_EQ(clear.out, "");
  EXPECT_EQ(clear.err, "Error: no credentials found; nothing to clear\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The line end, here CR and LF, is not part of the password: the new hash verifies without it.
TEST_F(PasswordCommands, PipedPasswordIsStoredWithoutPromptingAndReplacesTheOldHash) {
  auto before = registered("$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaA");
  Outcome r = run("--set-password", "Zq7#long-pass\r\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, kIntro + kClosing);
  EXPECT_EQ(r.err, "");

  auto after = config::load_credentials(path);
  ASSERT_TRUE(after && after->unattended_hash);
  EXPECT_NE(after->unattended_hash, before.unattended_hash);
  EXPECT_TRUE(unattended::verify_password("Zq7#long-pass", *after->unattended_hash));
  // With the intended change undone, one comparison covers the other members.
  after->unattended_hash = before.unattended_hash;
  EXPECT_EQ(*after, before) << "every other member is written back as it was";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PasswordCommands, TheDeviceIdFromTheServerReachesTheTerminalEscaped) {
  config::Credentials c = registered();
  c.device_id = "123\x1b]0;owned\x07 456\xe2\x80\xae 789";
  ASSERT_TRUE(config::save_credentials(c, path));
  Outcome r = run("--set-password", "Zq7#long-pass\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("  Unattended access is now ON for device 123\\u{1b}]0;owned\\u{7} 456\\u{202e} 789.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos);
}

// A leading space is refused rather than trimmed, while the line end is dropped; whitespace alone
// counts as no password. The cases share one file, which is compared byte by byte after the last.
TEST_F(PasswordCommands, PipedInputThatIsRefusedLeavesTheFileAsItWas) {
  registered();
  const std::string before = read_file(path);
  struct Case {
    std::optional<std::string> input;
    std::string error;
  };
  for (const Case& c : {Case{" Zq7#long-pass\n", "the password must not begin or end with whitespace"},
                        Case{"short\n", "the password must be at least 8 characters"},
                        Case{"", "no password was provided on stdin"},
                        Case{" \t\r\n", "no password was provided on stdin"},
                        Case{std::nullopt, "no password was provided on stdin"}}) {
    Outcome r = run("--set-password", c.input);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.out, kIntro);
  }
  EXPECT_EQ(read_file(path), before);
}

TEST_F(PasswordCommands, TypedPasswordsAreHiddenAndMustMatch) {
  registered();
  const std::string before = read_file(path);
  Outcome r = type({{"  Password: ", "Zq7#long-pass\n"}, {"  Repeat:   ", "Zq7#long-pasz\n"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find(kIntro + "  Password: \n  Repeat:   \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error: the two passwords did not match\n"), std::string::npos) << r.out;
  // The two entries differ only in their last letter, so searching for their common part finds an
  // echo of either.
  EXPECT_EQ(r.out.find("Zq7#long-pas"), std::string::npos) << "the typed password was echoed";
  EXPECT_EQ(read_file(path), before);
}

// Both rules are broken, and the length is the one reported. A step whose prompt does not appear
// is left untyped.
TEST_F(PasswordCommands, TypedRulesAreCheckedBeforeTheRepetition) {
  registered();
  Outcome r = type({{"  Password: ", "short\n"}, {"  Repeat:   ", "other\n"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Error: the password must be at least 8 characters\n"), std::string::npos) << r.out;
}

TEST_F(PasswordCommands, TypedTwiceTheSameTurnsUnattendedAccessOn) {
  registered();
  Outcome r = type({{"  Password: ", "Zq7#long-pass\n"}, {"  Repeat:   ", "Zq7#long-pass\n"}});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_NE(r.out.find(kClosing), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Zq7#long-pass"), std::string::npos);
  auto after = config::load_credentials(path);
  ASSERT_TRUE(after && after->unattended_hash);
  EXPECT_TRUE(unattended::verify_password("Zq7#long-pass", *after->unattended_hash));
}

// The first call removes only the hash, and the second finds nothing to do yet still succeeds.
TEST_F(PasswordCommands, ClearTwiceTurnsOffThenWritesNothing) {
  auto before = registered("$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaA");
  Outcome first = run("--clear-password", std::nullopt);
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "  Unattended access is now OFF. Only the per-launch session password works.\n");
  auto after = config::load_credentials(path);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->unattended_hash);
  before.unattended_hash.reset();
  EXPECT_EQ(*after, before) << "the recovery members stay";

  const std::string content = read_file(path);
  // Taken after the first call. Rewriting the same content would leave equal bytes, so the inode
  // is compared as well.
  const ino_t node = inode();
  Outcome second = run("--clear-password", std::nullopt);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, "  Unattended access was already off.\n");
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(inode(), node) << "the file was replaced";
}

}  // namespace
