// The key trail on a private Xvfb: a key typed by another client (xdotool) shows with the window that
// had the focus and whose window that was; the trail outlives its server without taking the test
// process with it.
#include "support/x_key_trail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb.h"

// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace test_support {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(XKeyTrail, TellsForEachKeyTheWindowWithTheFocusAndWhoseItWas) {
  std::string error;
  auto xvfb = Xvfb::start("320x240x24", &error);
  ASSERT_TRUE(xvfb) << error;
  auto trail = XKeyTrail::start(xvfb->display(), &error);
  ASSERT_TRUE(trail) << error;

  // A top-level window of this process that takes core key events, named as window managers read it.
  Display* d = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XStoreName(d, w, "Trail Target");
  char name[] = "trail-target", klass[] = "TrailTarget";
  XClassHint hint{name, klass};
  XSetClassHint(d, w, &hint);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | FocusChangeMask);
  XMapWindow(d, w);
  XSync(d, False);

  char id[32];
  std::snprintf(id, sizeof id, "%#lx", w);
  ProcessOptions on_display;
  on_display.env["DISPLAY"] = xvfb->display();
  const auto typed = run_process("/usr/bin/xdotool", {"windowfocus", "--sync", id, "key", "a"}, on_display);
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  const std::string owner = std::string(id) + " (pid " + std::to_string(pid) + ", TrailTarget, \"Trail Target\")";
  std::string told;
  EXPECT_TRUE(eventually(
      [&] {
        told = trail->told();
        return has(told, "the server takes key release a (") && has(told, "key release a (") &&
               has(told, "delivered to " + owner);
      },
      30s, 50ms))
      << told;
  // Who moved the focus, and the focus at the press.
  EXPECT_TRUE(has(told, "sets the focus on " + owner)) << told;
  EXPECT_TRUE(has(told, "key press a (")) << told;
  EXPECT_TRUE(has(told, "; the focus on " + owner)) << told;
  XCloseDisplay(d);
}

TEST(XKeyTrail, OutlivesItsServer) {
  std::string error;
  auto xvfb = Xvfb::start("320x240x24", &error);
  ASSERT_TRUE(xvfb) << error;
  auto trail = XKeyTrail::start(xvfb->display(), &error);
  ASSERT_TRUE(trail) << error;
  // Once a key shows, the recording runs.
  ProcessOptions on_display;
  on_display.env["DISPLAY"] = xvfb->display();
  ASSERT_TRUE(eventually(
      [&] {
        run_process("/usr/bin/xdotool", {"key", "b"}, on_display);
        return has(trail->told(), "the server takes key press b (");
      },
      30s, 200ms))
      << trail->told();
  xvfb->stop();
  EXPECT_TRUE(eventually([&] { return has(trail->told(), "the X server went away"); }, 30s, 50ms)) << trail->told();
  trail.reset();  // closes what is left without a server to talk to, and the process goes on
}

TEST(XKeyTrail, NoServerIsAnError) {
  std::string error;
  EXPECT_EQ(XKeyTrail::start(":" + std::to_string(unused_display_number()), &error), nullptr);
  EXPECT_TRUE(has(error, "cannot open the X display")) << error;
}

}  // namespace
}  // namespace test_support
