/*
 * Turns unattended access on or off by loading the credentials file, changing its password hash
 * and saving it again. Setting a password reads it from the terminal or from piped input, checks
 * it against the rules and stores only the hash. Both commands report the new state after the save
 * has succeeded, so a printed ON or OFF matches what was written. Input errors and refused
 * passwords return before the file is touched.
 */
#include "unattended/commands.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/log_text.h"
#include "common/os_error.h"
#include "common/text.h"
#include "config/credentials.h"
#include "unattended/console.h"
#include "unattended/password.h"

namespace unattended {
namespace {

constexpr const char* kNotRegistered =
    "this machine has not registered yet. Start the agent once so it can              claim a device id, "
    "then set the password.";

void print(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);  // an empty view may hold no pointer
}
void print_line(std::string_view line = {}) {
  print(line);
  print("\n");
}

// Holds a password and wipes it whatever way the command ends.
struct Secret {
  std::string text;
  // Runs on early error returns too, so no return path needs a wipe of its own.
  ~Secret() { console::wipe(text); }
};

// One line of standard input, without a prompt.
common::Result<std::string> read_stdin_line() {
  std::string line;
  while (true) {
    // Kept as an int so that EOF stays distinct from a byte of value 255.
    int c = std::getc(stdin);
    if (c == EOF) {
      // getc returns EOF for a failed read as well as for the end of input; only ferror tells them
      // apart. errno is copied first because the calls that follow may change it.
      if (std::ferror(stdin)) {
        int code = errno;
        console::wipe(line);
        return common::Error(common::os_error_text(code)).context("reading the password from stdin");
      }
      // Input may end without a line break: "abc" is returned as it is, and empty input comes back
      // as an empty string for the caller to refuse.
      break;
    }
    // The line break is stored too; run_set_password trims it off.
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (!common::is_valid_utf8(line)) {
    console::wipe(line);
    return common::Error("stream did not contain valid UTF-8").context("reading the password from stdin");
  }
  return line;
}

}  // namespace

// Credentials are loaded before anything is asked, so a machine without them is refused before a
// password is typed.
common::Status run_set_password() {
  auto path = config::credentials_path();
  if (!path) return std::move(path).error();
  auto credentials = config::load_credentials(*path);
  if (!credentials) return common::Error(kNotRegistered);

  print_line();
  print_line("  Set an unattended access password for this machine.");
  print_line();
  print_line("  This password is permanent: anyone who knows it and this device's");
  print_line("  ID can connect at any time, with nobody present to approve it.");
  print_line("  It is stored only on this machine, hashed, and is never sent to");
  print_line("  the server.");
  print_line();
  print_line(fmt::format("  At least {} characters.", kMinPasswordLength));
  print_line();
  // The hidden prompt does not pass through stdout's buffer, so the text above has to be flushed
  // or it could appear after the prompt.
  std::fflush(stdout);

  Secret password;
  // Stays true for piped input, which is read once and has nothing to compare.
  bool confirmed = true;
  if (console::stdin_is_terminal()) {
    auto first = console::read_hidden_line("  Password: ");
    if (!first) return std::move(first).error().context("reading the password");
    password.text = std::move(*first);
    auto second = console::read_hidden_line("  Repeat:   ");
    if (!second) return std::move(second).error().context("reading the confirmation");
    // Lives only in this block, so the second copy is wiped as soon as the comparison is done.
    Secret repeat{std::move(*second)};
    confirmed = password.text == repeat.text;
  } else {
    auto line = read_stdin_line();
    if (!line) return std::move(line).error();
    password.text = std::move(*line);
    // Trailing white space (the line break, a CR from a Windows pipe) goes; leading stays, so the
    // rules can refuse it.
    password.text.resize(common::trim_unicode_whitespace_end(password.text).size());
    // A line of nothing but white space is empty after the trim and gets this message instead of
    // the length rule's.
    if (password.text.empty()) return common::Error("no password was provided on stdin");
  }

  // The rules come first: a too-short password typed twice differently reports its length.
  if (auto valid = validate_password(password.text); !valid) return std::move(valid).error();
  if (!confirmed) return common::Error("the two passwords did not match");

  auto hash = hash_password(password.text);
  if (!hash) return std::move(hash).error();
  // Only the hash is replaced; the device ID and the rest of the loaded record go back with it. A
  // previous password's hash is overwritten, so no clear is needed before a change.
  credentials->unattended_hash = std::move(*hash);
  if (auto saved = config::save_credentials(*credentials, *path); !saved) return saved;

  print_line();
  // The ID came from the server: shown through the log escaping, so no control in it reaches the terminal.
  std::string shown_id;
  common::append_for_log_line(shown_id, credentials->device_id);
  print_line(fmt::format("  Unattended access is now ON for device {}.", shown_id));
  print_line("  Anyone with that ID and this password can connect at any time.");
  print_line("  Turn it off with --clear-password.");
  print_line();
  std::fflush(stdout);
  return common::ok();
}

common::Status run_clear_password() {
  auto path = config::credentials_path();
  if (!path) return std::move(path).error();
  auto credentials = config::load_credentials(*path);
  if (!credentials) return common::Error("no credentials found; nothing to clear");

  // Already off counts as success, so running the command twice does no harm.
  if (!credentials->unattended_hash) {
    print_line("  Unattended access was already off.");
    std::fflush(stdout);
    return common::ok();
  }
  // This clears only the copy in memory; access is off once the save below succeeds, and a failed
  // save returns its error without printing OFF.
  credentials->unattended_hash.reset();
  if (auto saved = config::save_credentials(*credentials, *path); !saved) return saved;
  print_line("  Unattended access is now OFF. Only the per-launch session password works.");
  std::fflush(stdout);
  return common::ok();
}

}  // namespace unattended
