// How the GTK thread keeps the process's Xlib error handling intact (Linux only; includes Xlib).
//
// Xlib has one error handler per process. Capture installs one that records errors for its own
// connections; GDK, when it opens its display, installs one that ignores errors of every display it
// did not open, and some GDK calls swap it in and out. A router in front of both sends errors of GDK's
// display to GDK's handler and those of any other display to the handler that was in place before GTK
// started. (A handler installed later, such as capture's on first use, replaces the router: then GDK's
// untrapped errors are recorded and ignored too, and nothing is lost for capture.)
//
// I/O errors (a broken connection) are routed too: GDK's handler would end the process, which must
// outlive its X server, so GDK's display is left dead instead, and a broken capture or injector
// connection goes to the handler that was there before GTK (the process's, which marks it lost).
#pragma once

#include <X11/Xlib.h>

#include <functional>

namespace gtk_ui {

// Runs `open_gdk`, which opens a GDK display and returns its Xlib display (null when it failed), and
// puts the router in front of the handler GDK installed. Called again when GDK opens a display in
// place of a lost one: that display is then the one whose errors go to GDK.
Display* open_gdk_keeping_x_error_handler(const std::function<Display*()>& open_gdk);

// Whether the connection of GDK's current display broke (its X server went away). A dead connection
// stays dead: only a display opened afresh clears this.
bool gdk_display_lost();

// Whether any display GDK opened in this process has died, even one replaced since.
bool a_gdk_display_died();

// Whether `fd` is the connection of a GDK display that died. GDK goes on watching it, and a dead
// socket is always ready: the GTK thread's poll leaves such connections out, or it never sleeps again.
bool is_dead_gdk_connection(int fd);

}  // namespace gtk_ui
