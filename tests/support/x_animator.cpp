#include "support/x_animator.h"

#include <X11/Xlib.h>

namespace test_support {

XAnimator::XAnimator(const std::string& display, MovingBlock block)
    : thread_([this, display, block] { run(display, block); }) {}

XAnimator::~XAnimator() { stop(); }

void XAnimator::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void XAnimator::run(const std::string& name, MovingBlock b) {
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return;
  connected_ = true;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  const int travel = b.width - b.height;
  for (int i = 0; !stop_; ++i) {
    XSetForeground(d, gc, 0x202020);
    XFillRectangle(d, root, gc, b.x, b.y, b.width, b.height);
    XSetForeground(d, gc, 0x30A0F0);
    XFillRectangle(d, root, gc, b.x + (i * b.step) % travel, b.y, b.height, b.height);
    XSync(d, False);
    std::this_thread::sleep_for(b.period);
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

}  // namespace test_support
