// The chat window's page requests: typed text to the technician, links to the browser, a proposed
// command after the person's Yes, End Session to the agent core; and the command log.
//
// A command runs on a thread of its own so that the window keeps answering (End Session works during
// a long command); its result comes back to the window's thread, which shows the line, writes the
// entry and acknowledges. A later command, dialog included, waits until the running one is acknowledged.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_window.h"
#include "common/process.h"
#include "common/result.h"

namespace chat {

// What the requests need of the platform.
class RequestPlatform {
 public:
  virtual ~RequestPlatform() = default;
  // The guarded Yes/No dialog; true only for Yes.
  virtual bool confirm(const std::string& caption, const std::string& text) = 0;
  // Runs the command through the system's interpreter until it ends (no input, output captured).
  virtual common::Result<common::ChildOutput> run_command(const std::string& command) = 0;
  // Hands an accepted http(s) address to the system's handler; the system's error on failure.
  virtual common::Status launch_url(const std::string& url) = 0;
  // Where "chat_commands.log" lies; nothing when the log folder cannot be had.
  virtual std::optional<std::filesystem::path> log_dir() = 0;
  virtual std::chrono::system_clock::time_point now() = 0;
};

// The platform's own: guarded_confirm, run_system_command, launch_url_with_system, service::log_dir,
// the system clock.
RequestPlatform& system_request_platform();

// Each stream of a command keeps at most this much of its output; the rest is read and dropped.
inline constexpr std::size_t kKeptCommandOutput = 1 << 20;

// The system's interpreter on the command: on Windows cmd.exe by its full path, on Linux sh -c with the
// command as one argument; no standard input; the agent's own folder and environment.
common::Result<common::ChildOutput> run_system_command(const std::string& command);

// The Windows command line for cmd.exe: "<system folder>\cmd.exe" /S /C "<command>". With /S cmd takes
// the text between the first and the last quote as it is, so the command runs exactly as confirmed
// (the usual argument quoting would leave its backslashes and quotes in the command).
std::wstring cmd_command_line(std::wstring_view system_folder, std::string_view command);

// The detail of a finished command: its output decoded (invalid sequences replaced), standard error
// trimmed and joined with a line feed, cut to 800 characters with "… (truncated)", then trimmed.
std::string command_detail(const common::ChildOutput& output);

// One line of "chat_commands.log": compact JSON with the keys allowed, command, detail, time and a
// line feed. time is "unix:<whole seconds since 1970>", "unix:0" before 1970.
struct CommandLogEntry {
  bool allowed = false;
  std::string command;
  std::string detail;
  std::chrono::system_clock::time_point time;
};
std::string command_log_line(const CommandLogEntry& entry);
// Appends the entry to "chat_commands.log" of the folder; a failure loses it silently.
void append_command_log(const std::filesystem::path& log_folder, const CommandLogEntry& entry);

// Accepts absolute http and https addresses (scheme in any case); the error says why not otherwise.
common::Status check_openable_url(std::string_view url);
// Opens an accepted address through `launch`; WARN "could not open the URL" {url, err} otherwise.
void open_url_with(const std::string& url, const std::function<common::Status(const std::string&)>& launch);
// WARN "could not open the URL" {url, err}: also for a hand-over that fails after it was started.
void warn_could_not_open_url(const std::string& url, const common::Error& err);
// The same with the system's handler (the user's browser), not waited for.
void open_url(const std::string& url);
// The system's hand-over: ShellExecuteW "open" on Windows, xdg-open with the address as its only
// argument on Linux (reaped when it ends; a failed start or a non-zero exit is a failure).
common::Status launch_url_with_system(const std::string& url);

// The window's request handler. Lives on the window's thread; results of commands come back to it
// through the handle's post.
class ChatRequests {
 public:
  ChatRequests(ChatWindowHandle handle, OutgoingChat outgoing, std::function<void()> end_session,
               RequestPlatform& platform);
  ~ChatRequests();
  ChatRequests(const ChatRequests&) = delete;
  ChatRequests& operator=(const ChatRequests&) = delete;

  // chat_ipc_handler: one posted text of the page.
  void handle(const std::string& raw);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace chat
