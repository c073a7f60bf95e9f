#include "common/x11_linux.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

// Xlib's `Status` macro would clash with common::Status in the headers below.
#undef Status

namespace common::x11 {
namespace {

thread_local int t_last_error = 0;

int record_error(Display*, XErrorEvent* e) {
  t_last_error = e->error_code;
  return 0;
}

std::mutex g_lost_mutex;
std::vector<Display*> g_lost;  // connections that met an I/O error and are not closed yet

void mark_lost(Display* display) {
  std::lock_guard lock(g_lost_mutex);
  if (std::find(g_lost.begin(), g_lost.end(), display) == g_lost.end()) g_lost.push_back(display);
}

// Called first on an I/O error; Xlib then calls the connection's exit handler.
int on_io_error(Display* display) {
  mark_lost(display);
  return 0;
}

// Returning (instead of exiting, Xlib's default) leaves the connection marked dead inside Xlib, which
// then fails every further request on it without touching the socket.
void on_io_error_exit(Display* display, void*) { mark_lost(display); }

void install_process_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

std::recursive_mutex& opens_and_grabs_mutex() {
  static auto* mutex = new std::recursive_mutex;  // never destroyed: threads may open while the process exits
  return *mutex;
}

Display* open_display(const char* name) {
  std::lock_guard opening(opens_and_grabs_mutex());
  install_process_handlers();
  Display* display = XOpenDisplay(name);
  if (display) XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  return display;
}

bool connection_lost(Display* display) {
  std::lock_guard lock(g_lost_mutex);
  return std::find(g_lost.begin(), g_lost.end(), display) != g_lost.end();
}

std::string lost_error_text(Display* display) {
  return fmt::format("the connection to the X display \"{}\" was lost", display ? DisplayString(display) : "");
}

void close_display(Display* display) {
  if (!display) return;
  XCloseDisplay(display);
  // After the close: the address may be reused by the next connection, which must not start lost.
  std::lock_guard lock(g_lost_mutex);
  g_lost.erase(std::remove(g_lost.begin(), g_lost.end(), display), g_lost.end());
}

int last_error() { return t_last_error; }
void clear_last_error() { t_last_error = 0; }

}  // namespace common::x11
