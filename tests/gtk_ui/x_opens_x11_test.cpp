// X connections opened by other threads while the GTK thread works, on a private Xvfb. GDK holds the
// server grabbed in some of its work and changes Xlib's error handler there (each error trap), which
// takes the process-wide lock an open holds until the server answers it: an open let in during such
// work waits for a server that answers only the grabbing connection, and the GTK thread waits for
// the open's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "gtk_ui/gtk_ui.h"
#include "support/xvfb.h"

#include <gdk/gdkx.h>

#include "common/x11_linux.h"
// Xlib's `Status` macro would clash with common::Status.
#undef Status

namespace {

using namespace std::chrono_literals;

// Far beyond an open and a half-second grab on a loaded machine; reached only by the two waiting on
// each other for ever.
constexpr auto kDeadlockPatience = 60s;

class XOpensBesideTheGtkThread : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb = test_support::Xvfb::start("640x480x24", &error);
    ASSERT_TRUE(xvfb) << error;
    display = std::make_unique<test_support::ScopedDisplay>(xvfb->display());
    ASSERT_TRUE(gtk_ui::start()) << "GTK could not start on " << xvfb->display();
  }
  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<test_support::ScopedDisplay> display;
};

TEST_F(XOpensBesideTheGtkThread, AnOpenDuringGrabbingWorkWaitsForItAndThenSucceeds) {
  auto grabbed = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::promise<void>>();
  auto grab_held = grabbed->get_future();
  auto grab_over = released->get_future();
  ASSERT_TRUE(gtk_ui::post([grabbed, released] {
    GdkDisplay* gdk = gdk_display_get_default();
    Display* xdisplay = gdk_x11_display_get_xdisplay(gdk);
    // In force once the server has it, as after GDK's own round trip under its grab.
    gdk_x11_display_grab(gdk);
    XSync(xdisplay, False);
    grabbed->set_value();
    // Time for the open below to be under way, were it let in now.
    std::this_thread::sleep_for(500ms);
    // As GDK does inside its own grabs (an error trap sets Xlib's error handler).
    gdk_x11_display_error_trap_push(gdk);
    XSync(xdisplay, False);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    gdk_x11_display_ungrab(gdk);
    released->set_value();
  }));
  grab_held.wait();

  // Detached: when the fault is there, neither this thread nor the GTK thread ever comes back.
  auto opened = std::make_shared<std::promise<Display*>>();
  auto connection = opened->get_future();
  std::thread([opened] { opened->set_value(common::x11::open_display()); }).detach();

  ASSERT_EQ(connection.wait_for(kDeadlockPatience), std::future_status::ready)
      << "the open and the GTK thread's grabbing work wait on each other";
  Display* d = connection.get();
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(grab_over.wait_for(0s), std::future_status::ready) << "the open was let in during the grab";
  // The new connection is served: the grab is over and the GTK thread lets opens in while it idles.
  if (d) {
    EXPECT_NE(XSync(d, False), 0);
    common::x11::close_display(d);
  }
  // And the GTK thread still runs its tasks.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  ASSERT_TRUE(gtk_ui::post([ran] { ran->set_value(); }));
  EXPECT_EQ(done.wait_for(kDeadlockPatience), std::future_status::ready);
}

}  // namespace
