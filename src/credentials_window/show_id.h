// The show-id request: a console command asks the worker in the signed-in person's session to show
// its credentials window. On Windows the worker serves a named pipe; on Linux a Unix-domain socket
// plays the same role.
#pragma once

#include <string>

#include "common/result.h"

namespace credentials_window {

// "\\.\pipe\VelkarionAIConnect.ShowId" on Windows; on Linux a socket in $XDG_RUNTIME_DIR (else /tmp)
// named "VelkarionAIConnect.ShowId" plus the user id.
std::string pipe_path();

// "could not reach the running <title> worker: <os error> (is the service running and someone signed in?)"
std::string worker_unreachable_error(const std::string& os_error);

// Connects to the worker and writes the request byte "1". No waiting, no retry, no reply read.
common::Status send_show_id_request();

// Shows `text` in a topmost information box captioned with the product title, on a thread of its own.
void show_message_box(const std::string& text);

// Waits until every box raised by this process has been dismissed (so a console command does not end
// before its box was seen).
void wait_for_message_boxes();

}  // namespace credentials_window
