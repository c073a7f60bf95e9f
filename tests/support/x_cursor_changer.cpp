#include "support/x_cursor_changer.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

namespace test_support {

XCursorChanger::XCursorChanger(const std::string& display, int size, std::chrono::milliseconds period)
    : size_(size), period_ms_(static_cast<int>(period.count())) {
  display_ = XOpenDisplay(display.c_str());
  if (display_) thread_ = std::thread([this] { run(); });
}

XCursorChanger::~XCursorChanger() {
  stop();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::uint32_t XCursorChanger::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return last_.load();
}

void XCursorChanger::run() {
  auto* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  Cursor shown = None;
  for (std::uint32_t n = 1; !stop_; ++n) {
    XcursorImage* image = XcursorImageCreate(size_, size_);
    if (!image) break;
    image->xhot = image->yhot = 0;
    const XcursorPixel argb = 0xff000000u | (n & 0xffffffu);
    for (int i = 0; i < size_ * size_; ++i) image->pixels[i] = argb;
    Cursor next = XcursorImageLoadCursor(dpy, image);
    XcursorImageDestroy(image);
    XDefineCursor(dpy, root, next);
    if (shown != None) XFreeCursor(dpy, shown);
    shown = next;
    XSync(dpy, False);
    last_ = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms_.load()));
  }
}

}  // namespace test_support
