#include <atomic>
#include <mutex>

#include "gtk_ui/x_error_chain.h"

#include "common/x11_linux.h"

namespace gtk_ui {

namespace {

std::atomic<XErrorHandler> g_gdk_handler{nullptr};
std::atomic<XErrorHandler> g_other_handler{nullptr};
std::atomic<Display*> g_gdk_display{nullptr};
std::atomic<XIOErrorHandler> g_other_io_handler{nullptr};
std::atomic<bool> g_gdk_display_lost{false};
std::atomic<bool> g_a_gdk_display_died{false};

// The connections of GDK displays that died, which GDK keeps in its poll set for ever. Never closed,
// so their numbers are not handed out again while the process runs.
constexpr int kMaxDeadConnections = 16;
std::atomic<int> g_dead_connections[kMaxDeadConnections];
std::atomic<int> g_dead_count{0};

void note_dead_connection(Display* display) {
  const int fd = ConnectionNumber(display);
  const int n = g_dead_count.load();
  for (int i = 0; i < n; ++i)
    if (g_dead_connections[i].load() == fd) return;
  if (n >= kMaxDeadConnections) return;
  g_dead_connections[n].store(fd);
  g_dead_count.store(n + 1);
}

void mark_gdk_display_lost() {
  g_a_gdk_display_died = true;
  g_gdk_display_lost = true;
}

int route_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler gdk = g_gdk_handler.load();
  XErrorHandler h = gdk && display == g_gdk_display.load() ? gdk : g_other_handler.load();
  return h ? h(display, event) : 0;
}

// GDK's I/O handler ends the process, which must outlive its X server (the desktop session ends, the
// next one comes): a broken connection of GDK's display is left dead, as the process's handler leaves
// its own, and those of other displays go to the handler that was there before GTK.
int route_x_io_error(Display* display) {
  if (display == g_gdk_display.load()) {
    note_dead_connection(display);
    mark_gdk_display_lost();
    return 0;
  }
  XIOErrorHandler h = g_other_io_handler.load();
  return h ? h(display) : 0;
}

// Returning instead of exiting leaves the connection dead inside Xlib: later calls fail at once.
// A display GDK replaced since can still report here: it only marks that some display died.
void keep_running_after_io_error(Display* display, void*) {
  note_dead_connection(display);
  g_a_gdk_display_died = true;
  if (display == g_gdk_display.load()) g_gdk_display_lost = true;
}

}  // namespace

Display* open_gdk_keeping_x_error_handler(const std::function<Display*()>& open_gdk) {
  // GDK's opening is an X open like any other and grabs the server inside it (common/x11_linux.h).
  std::lock_guard opening(common::x11::opens_and_grabs_mutex());
  // Swapped, never read by setting a null handler: that would put Xlib's exiting default in place for
  // a moment, under the feet of the capture threads. When GDK opens a display in place of a lost one
  // the router may still be in place: it must not become its own fallback.
  if (XErrorHandler previous = XSetErrorHandler(route_x_error); previous != route_x_error)
    g_other_handler = previous;
  if (XIOErrorHandler previous = XSetIOErrorHandler(route_x_io_error); previous != route_x_io_error)
    g_other_io_handler = previous;
  Display* gdk_display = open_gdk();
  if (!gdk_display) return nullptr;
  XErrorHandler gdk = XSetErrorHandler(route_x_error);
  if (gdk != route_x_error) g_gdk_handler = gdk;
  XSetIOErrorHandler(route_x_io_error);
  XSetIOErrorExitHandler(gdk_display, keep_running_after_io_error, nullptr);
  g_gdk_display = gdk_display;
  g_gdk_display_lost = false;
  return gdk_display;
}

bool gdk_display_lost() { return g_gdk_display_lost.load(); }

bool a_gdk_display_died() { return g_a_gdk_display_died.load(); }

bool is_dead_gdk_connection(int fd) {
  const int n = g_dead_count.load();
  for (int i = 0; i < n; ++i)
    if (g_dead_connections[i].load() == fd) return true;
  return false;
}

}  // namespace gtk_ui
