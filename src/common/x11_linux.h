// Every X connection of the process is opened here. Xlib's default error handlers end the process:
// a protocol error prints and exits, and a broken connection (the X server ended: the desktop session
// closed, Xvfb stopped) prints "X connection to :N broken" and exits, taking signaling and every
// session with it. Installed once for the process, our handlers make both an error of the call that
// met them: a protocol error is recorded for the calling thread, and a broken connection is marked
// lost and Xlib returns to its caller instead of exiting. A lost connection stays lost: every later
// call on it fails at once, so its owner reports the error and lets it go.
//
// Only Linux seam files include this header (it brings in Xlib).
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace common::x11 {

// XOpenDisplay(nullptr) (the DISPLAY of the environment) with the handlers in place; null when no
// connection could be made.
Display* open_display();
// True once the connection met an I/O error (the server went away or the socket broke).
bool connection_lost(Display* display);
// "the connection to the X display \":N\" was lost"
std::string lost_error_text(Display* display);
// Closes a connection opened by open_display, lost or not.
void close_display(Display* display);

// The code of the last X protocol error met on this thread (0: none since the last clear).
int last_error();
void clear_last_error();

}  // namespace common::x11
