#include <atomic>

#include "gtk_ui/x_error_chain.h"

#include "common/x11_linux.h"

namespace gtk_ui {

namespace {

std::atomic<XErrorHandler> g_gdk_handler{nullptr};
std::atomic<XErrorHandler> g_other_handler{nullptr};
std::atomic<Display*> g_gdk_display{nullptr};
std::atomic<XIOErrorHandler> g_gdk_io_handler{nullptr};
std::atomic<XIOErrorHandler> g_other_io_handler{nullptr};

int route_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler gdk = g_gdk_handler.load();
  XErrorHandler h = gdk && display == g_gdk_display.load() ? gdk : g_other_handler.load();
  return h ? h(display, event) : 0;
}

// GDK's I/O handler ends the process: only a broken connection of GDK's own display may reach it.
int route_x_io_error(Display* display) {
  XIOErrorHandler gdk = g_gdk_io_handler.load();
  XIOErrorHandler h = gdk && display == g_gdk_display.load() ? gdk : g_other_io_handler.load();
  return h ? h(display) : 0;
}

}  // namespace

Display* open_gdk_keeping_x_error_handler(Display* (*open_gdk)()) {
  // Swapped, never read by setting a null handler: that would put Xlib's exiting default in place for
  // a moment, under the feet of the capture threads.
  // The process's own handlers first, so that the router hands other displays' errors to them (and a
  // later opener of X connections does not replace the router).
  common::x11::install_process_handlers();
  g_other_handler = XSetErrorHandler(route_x_error);
  g_other_io_handler = XSetIOErrorHandler(route_x_io_error);
  Display* gdk_display = open_gdk();
  if (!gdk_display) return nullptr;
  g_gdk_display = gdk_display;
  XErrorHandler gdk = XSetErrorHandler(route_x_error);
  if (gdk != route_x_error) g_gdk_handler = gdk;
  XIOErrorHandler gdk_io = XSetIOErrorHandler(route_x_io_error);
  if (gdk_io != route_x_io_error) g_gdk_io_handler = gdk_io;
  return gdk_display;
}

}  // namespace gtk_ui
