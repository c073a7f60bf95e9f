// A window at the centre of a 1280x800 X screen that records the pointer and key events it receives,
// for tests that inject input and look at what arrived.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace x_test {

using namespace std::chrono_literals;

inline constexpr int kScreenWidth = 1280, kScreenHeight = 800;
inline constexpr auto kPatience = 20s;  // generous: a loaded machine may be slow, a working one is instant

// A window at the centre of the screen that keeps every pointer and key event it receives.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), kLeft, kTop, kW, kH, 0, 0, 0);
    XSelectInput(dpy_, win_,
                 ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                     StructureNotifyMask);
    XMapRaised(dpy_, win_);
    wait_for([](const XEvent& e) { return e.type == MapNotify; });
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~TestWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Reads events until one matches (returned) or the patience runs out (nothing).
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match,
                                 std::chrono::milliseconds patience = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (match(e)) return e;
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 100);
    }
    return std::nullopt;
  }

  // The next press or release of a button or key, skipping structure events.
  std::optional<XEvent> next_input(std::chrono::milliseconds patience = kPatience) {
    return wait_for(
        [](const XEvent& e) {
          return e.type == ButtonPress || e.type == ButtonRelease || e.type == KeyPress || e.type == KeyRelease;
        },
        patience);
  }

  std::string text_of(XEvent e) {
    char buf[16] = {};
    KeySym sym;
    int n = XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
    return std::string(buf, n > 0 ? n : 0);
  }

  // Where the pointer is now.
  std::pair<int, int> pointer() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned m;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &m);
    return {rx, ry};
  }

  // Polls the pointer until it is at (x, y) or the patience runs out; returns where it was last.
  std::pair<int, int> pointer_at(int x, int y, unsigned* mask = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::pair<int, int> last{-1, -1};
    while (std::chrono::steady_clock::now() < deadline) {
      Window root, child;
      int rx, ry, wx, wy;
      unsigned m;
      XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &m);
      if (mask) *mask = m;
      last = {rx, ry};
      if (rx == x && ry == y) break;
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }

  static constexpr int kW = 400, kH = 300;
  static constexpr int kLeft = (kScreenWidth - kW) / 2, kTop = (kScreenHeight - kH) / 2;

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

}  // namespace x_test
