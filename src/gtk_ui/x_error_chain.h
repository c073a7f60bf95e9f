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

namespace gtk_ui {

// Runs `open_gdk`, which starts GTK and returns GDK's Xlib display (null when it failed), and puts
// the router in front of the handler GDK installed.
Display* open_gdk_keeping_x_error_handler(Display* (*open_gdk)());

// Whether GDK's connection broke (its X server went away); it stays dead for the rest of the process.
bool gdk_display_lost();

}  // namespace gtk_ui
