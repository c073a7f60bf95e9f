// Another X client looking at the notice windows: finds them by class or title, reads them back
// with xprop and xwininfo, clicks them with XTest and reads the clipboard with xclip.
#pragma once

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = std::chrono::seconds(30);

// The person at the machine, as an X client of its own.
class Person {
 public:
  // A window may close between being listed and being read (a toast's timer, the agent's other
  // windows); the errors that gives are expected, and Xlib's default handler would end the test.
  Person() : dpy_(XOpenDisplay(nullptr)) { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); }
  ~Person() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() { return dpy_; }

  void click(int x, int y) {
    XTestFakeMotionEvent(dpy_, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }

  // The mapped top-level windows whose WM_CLASS class is `cls`.
  std::vector<Window> windows_of_class(const std::string& cls) {
    std::vector<Window> found;
    for (Window w : top_levels()) {
      XClassHint hint{};
      if (XGetClassHint(dpy_, w, &hint)) {
        if (hint.res_class && cls == hint.res_class && viewable(w)) found.push_back(w);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
    return found;
  }
  std::vector<Window> windows_titled(const std::string& title) {
    std::vector<Window> found;
    Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    for (Window w : top_levels()) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
          data) {
        if (title == reinterpret_cast<char*>(data) && viewable(w)) found.push_back(w);
        XFree(data);
      }
    }
    return found;
  }
  // Waits for exactly one such window.
  Window wait_for_class(const std::string& cls) {
    std::vector<Window> found;
    test_support::eventually([&] { return (found = windows_of_class(cls)).size() == 1; }, kPatience);
    return found.size() == 1 ? found[0] : None;
  }
  // Waits until exactly `count` such windows are open; them, or fewer or more when that never held.
  std::vector<Window> wait_for_windows(const std::string& cls, std::size_t count,
                                       std::chrono::milliseconds limit = kPatience) {
    std::vector<Window> found;
    test_support::eventually([&] { return (found = windows_of_class(cls)).size() == count; }, limit);
    return found;
  }
  // A plain window of this client that records the clicks it receives.
  Window make_target(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask;
    a.background_pixel = 0x00ff00;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  bool received_click(Window win, std::chrono::milliseconds limit) {
    return test_support::eventually(
        [&] {
          XEvent e;
          while (XCheckWindowEvent(dpy_, win, ButtonPressMask, &e))
            if (e.type == ButtonPress) return true;
          return false;
        },
        limit);
  }

 private:
  std::vector<Window> top_levels() {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) {
      out.assign(children, children + n);
      if (children) XFree(children);
    }
    return out;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  Display* dpy_;
};

inline std::string hex(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", id);
  return buf;
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

// xwininfo's reading of a window's place and size.
inline Geometry xwininfo(unsigned long id) {
  auto r = test_support::run_process("/usr/bin/xwininfo", {"-id", hex(id)});
  Geometry g;
  auto read = [&](const char* key) {
    std::smatch m;
    return std::regex_search(r.out, m, std::regex(std::string(key) + ":\\s+(-?\\d+)")) ? std::stoi(m[1]) : -1;
  };
  g.x = read("Absolute upper-left X");
  g.y = read("Absolute upper-left Y");
  g.width = read("Width");
  g.height = read("Height");
  return g;
}

inline std::string xprop(unsigned long id, const char* property) {
  auto r = test_support::run_process("/usr/bin/xprop", {"-id", hex(id), property});
  return r.out;
}

inline std::string clipboard_text() {
  return test_support::run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, {.timeout = 10s}).out;
}

inline bool window_gone(unsigned long id) { return test_support::run_process("/usr/bin/xwininfo", {"-id", hex(id)}).exit_code != 0; }

}  // namespace
