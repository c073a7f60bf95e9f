// The process's own Xlib connections are opened here (GDK opens its own display, under the same
// opening rule: opens_and_grabs_mutex below). Xlib's default error handlers end the process:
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

#include <mutex>
#include <string>

namespace common::x11 {

// Held by every opening of an X connection in the process and by any thread for as long as it may
// be inside a server grab. Opening a connection holds Xlib's process-wide lock until the server has
// answered it, and a server one connection holds grabbed answers no other; every change of Xlib's
// error handler takes that same lock, and GDK changes it (for each error trap) while it holds grabs
// of its own: when it opens its display (the XSETTINGS owner is looked up under a grab) and in the
// event handling that follows. An open on one thread while the GTK thread sits in such a grab left
// both waiting for ever; under this lock an open never waits behind a grab of ours. The GTK thread
// holds it except while its main loop waits in poll (gtk_ui), so opens come in between its work.
// Recursive: that thread opens displays of its own while it holds it.
std::recursive_mutex& opens_and_grabs_mutex();

// XOpenDisplay(name) (null: the DISPLAY of the environment) with the handlers in place, under
// opens_and_grabs_mutex; null when no connection could be made.
Display* open_display(const char* name = nullptr);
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
