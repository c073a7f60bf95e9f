// Runs an external program as a child process with captured output. Never through a shell: the
// program is a path and the arguments are passed as they are. Only the three standard streams reach
// the child (every other descriptor or handle of the agent stays behind), so a daemon the tool leaves
// running cannot hold our pipes open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace common {

enum class ChildInput {
  Inherit,  // the agent's own standard input
  Empty,    // a stream that is at its end at once
};

enum class AtLimit {
  LeaveRunning,  // stop waiting; the child runs on and is reaped whenever it ends
  Kill,          // kill the child and reap it before returning
};

struct ChildRequest {
  std::string program;
  std::vector<std::string> args;
  ChildInput input = ChildInput::Inherit;
  // Windows: start console programs without a console window (CREATE_NO_WINDOW). Otherwise the
  // creation flags, folder and environment are the agent's own.
  bool hide_console_window = false;
  // At most this many bytes of each stream are kept; the rest is still read (the child never blocks
  // on a full pipe) and dropped.
  std::size_t keep_bytes = SIZE_MAX;
  // Windows: the command line as it is, in place of the one built from program and args, for a
  // program that parses its line in its own way (cmd.exe). The program is still started by its path.
  std::optional<std::wstring> raw_command_line;
  // Variables set in the child's environment on top of the agent's own (a name already there takes the
  // value given here). A way to hand a child a text that must never be parsed as part of its command.
  std::vector<std::pair<std::string, std::string>> extra_environment;
};

struct ChildOutput {
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
  // The exit code; on Linux a child ended by a signal reads as 128 + the signal number.
  int32_t exit_code = 0;
};

// Starts the program and waits until it has exited and both pipes are read to their ends (drained
// concurrently, so a chatty child never blocks on a full pipe), or until `limit` has passed since the
// start (no limit when absent). Completion is looked at before the limit, so a child that completes
// as the limit passes counts as completed. Nothing (absent) when the limit came first. An error,
// with the system's text, only when the program cannot be started or waiting fails.
Result<std::optional<ChildOutput>> run_child(const ChildRequest& request,
                                             std::optional<std::chrono::milliseconds> limit, AtLimit at_limit);

// The Windows command line that hands `program` and `args` to a child unchanged under the usual
// rules of the C runtime's argument parser (blanks and quotes quoted, backslashes before a quote
// doubled). Portable so that it is tested everywhere.
std::wstring windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace common
