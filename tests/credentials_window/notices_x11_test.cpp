// The notice windows as GTK shows them on a private Xvfb, read back from X by other clients (xprop,
// xwininfo, xclip) and clicked by another X client, as the person at the machine would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "credentials_window/credentials_window.h"
#include "credentials_window/show_id.h"
#include "gtk_ui/gtk_ui.h"
#include "share_banner/share_banner.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb.h"
#include "toast/toast.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 30s;

// One Xvfb and one GTK thread per test program (GTK cannot be started twice).
class Screen : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    server = test_support::Xvfb::start("1280x800x24", &error);
    ASSERT_NE(server, nullptr) << error;
    display = std::make_unique<test_support::ScopedDisplay>(server->display());
    auto started = gtk_ui::start();
    ASSERT_TRUE(started) << started.error().to_string();
  }
  std::unique_ptr<test_support::Xvfb> server;
  std::unique_ptr<test_support::ScopedDisplay> display;
};
[[maybe_unused]] ::testing::Environment* const g_screen = ::testing::AddGlobalTestEnvironment(new Screen);

// Another X client: the person at the machine, who looks at the windows and clicks.
class Person {
 public:
  Person() : dpy_(XOpenDisplay(nullptr)) {}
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

std::string hex(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", id);
  return buf;
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

// xwininfo's reading of a window's place and size.
Geometry xwininfo(unsigned long id) {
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

std::string xprop(unsigned long id, const char* property) {
  auto r = test_support::run_process("/usr/bin/xprop", {"-id", hex(id), property});
  return r.out;
}

std::string clipboard_text() {
  return test_support::run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, {.timeout = 10s}).out;
}

bool window_gone(unsigned long id) { return test_support::run_process("/usr/bin/xwininfo", {"-id", hex(id)}).exit_code != 0; }

// A notice's thread, as the agent starts it; it reports when its body has returned.
class NoticeThread {
 public:
  template <typename F>
  explicit NoticeThread(F body) : done_(std::async(std::launch::async, std::move(body))) {}
  bool ended_within(std::chrono::milliseconds limit) { return done_.wait_for(limit) == std::future_status::ready; }

 private:
  std::future<void> done_;
};

TEST(CredentialsWindowX11, ShowsTheCopiesAndCopiesEachRowThenOkCloses) {
  Person person;
  const credentials_window::ShownCredentials shown{"123 456 789", "k7Pq2xZa", false};
  NoticeThread thread([shown] { credentials_window::window_thread(shown); });
  Window w = person.wait_for_class("VelkarionCredentialsWindow");
  ASSERT_NE(w, None);

  EXPECT_NE(xprop(w, "_NET_WM_NAME").find("\"Velkarion AI Dunmarle — Your Credentials\""), std::string::npos);
  EXPECT_NE(xprop(w, "WM_CLASS").find("\"VelkarionCredentialsWindow\", \"VelkarionCredentialsWindow\""),
            std::string::npos);
  Geometry g = xwininfo(w);
  EXPECT_EQ(g.width, 420);
  EXPECT_EQ(g.height, 220);

  // The centres of the two Copy buttons and of OK, from the layout at the window's width.
  const auto places = credentials_window::layout(g.width);
  auto centre = [&](credentials_window::Control c) {
    const auto& r = places[static_cast<std::size_t>(c)];
    return std::pair{g.x + r.x + r.width / 2, g.y + r.y + r.height / 2};
  };
  auto [cx1, cy1] = centre(credentials_window::Control::CopyDeviceId);
  person.click(cx1, cy1);
  EXPECT_TRUE(test_support::eventually([] { return clipboard_text() == "123 456 789"; }, kPatience)) << clipboard_text();
  auto [cx2, cy2] = centre(credentials_window::Control::CopyPassword);
  person.click(cx2, cy2);
  EXPECT_TRUE(test_support::eventually([] { return clipboard_text() == "k7Pq2xZa"; }, kPatience)) << clipboard_text();

  EXPECT_FALSE(thread.ended_within(0ms)) << "the thread lives as long as its window";
  auto [ox, oy] = centre(credentials_window::Control::Ok);
  person.click(ox, oy);
  EXPECT_TRUE(thread.ended_within(kPatience));
  EXPECT_TRUE(window_gone(w));
}

TEST(CredentialsWindowX11, IsTallerWithUnattendedAccessAndSeveralMayBeOpen) {
  Person person;
  NoticeThread first([] { credentials_window::window_thread({"123 456 789", "pw", true}); });
  NoticeThread second([] { credentials_window::window_thread({"123 456 789", "pw", true}); });
  std::vector<Window> open;
  ASSERT_TRUE(test_support::eventually(
      [&] { return (open = person.windows_of_class("VelkarionCredentialsWindow")).size() == 2; }, kPatience));
  for (Window w : open) {
    EXPECT_EQ(xwininfo(w).height, 260);
    // The close box does what OK does; without a window manager it is the WM_DELETE_WINDOW message.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(person.dpy(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(person.dpy(), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(person.dpy(), w, False, NoEventMask, &e);
  }
  XSync(person.dpy(), False);
  EXPECT_TRUE(first.ended_within(kPatience));
  EXPECT_TRUE(second.ended_within(kPatience));
}

TEST(ShareBannerX11, SitsTopCentreLetsClicksThroughAndClosesOnce) {
  Person person;
  // The window the person works in, under the banner's strip.
  Window below = person.make_target(400, 0, 480, 120);
  auto [tx, rx] = common::make_channel<share_banner::WindowHandle>();
  NoticeThread thread([tx = std::move(tx)]() mutable { share_banner::banner_thread("IT & Support", std::move(tx)); });
  auto handle = rx.receive_for(kPatience);
  ASSERT_TRUE(handle.has_value());
  ASSERT_NE(*handle, 0u);
  Window w = person.wait_for_class("VelkarionShareBanner");
  EXPECT_EQ(w, *handle) << "the handle is the banner's X window id";

  Geometry g = xwininfo(*handle);
  EXPECT_EQ(g.x, 480);
  EXPECT_EQ(g.y, 0);
  EXPECT_EQ(g.width, 320);
  EXPECT_EQ(g.height, 34);
  EXPECT_NE(xprop(*handle, "WM_CLASS").find("\"VelkarionShareBanner\""), std::string::npos);

  person.click(640, 17);
  EXPECT_TRUE(person.received_click(below, 10s)) << "a click on the banner reaches the window below";

  EXPECT_FALSE(thread.ended_within(0ms));
  share_banner::close_banner(*handle);
  EXPECT_TRUE(thread.ended_within(kPatience));
  EXPECT_TRUE(window_gone(*handle));
  share_banner::close_banner(*handle);  // a closed banner's id: nothing happens
  EXPECT_TRUE(person.windows_of_class("VelkarionShareBanner").empty());
  XDestroyWindow(person.dpy(), below);
}

TEST(ToastX11, SitsTopRightAndGoesAfterItsTime) {
  Person person;
  const auto shown_at = std::chrono::steady_clock::now();
  NoticeThread thread([] { toast::toast_thread("Remote Support Connected", "Support is now connected.", 2000ms); });
  Window w = person.wait_for_class("VelkarionToast");
  ASSERT_NE(w, None);
  Geometry g = xwininfo(w);
  EXPECT_EQ(g.x, 904);
  EXPECT_EQ(g.y, 16);
  EXPECT_EQ(g.width, 360);
  EXPECT_EQ(g.height, 108);
  EXPECT_NE(xprop(w, "WM_CLASS").find("\"VelkarionToast\""), std::string::npos);
  EXPECT_TRUE(thread.ended_within(kPatience));
  EXPECT_GE(std::chrono::steady_clock::now() - shown_at, 2000ms) << "not before its time";
  EXPECT_TRUE(window_gone(w));
}

TEST(MessageBoxX11, IsCaptionedWithTheProductTitleAndWaitedFor) {
  Person person;
  credentials_window::show_message_box("Still registering with the server — try again in a few seconds.");
  std::vector<Window> boxes;
  ASSERT_TRUE(test_support::eventually([&] { return (boxes = person.windows_titled("Velkarion AI Dunmarle")).size() == 1; },
                                       kPatience));
  NoticeThread waiter([] { credentials_window::wait_for_message_boxes(); });
  EXPECT_FALSE(waiter.ended_within(200ms)) << "the box is still up";
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = boxes[0];
  e.xclient.message_type = XInternAtom(person.dpy(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(person.dpy(), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(person.dpy(), boxes[0], False, NoEventMask, &e);
  XSync(person.dpy(), False);
  EXPECT_TRUE(waiter.ended_within(kPatience));
}

}  // namespace

// The GTK thread keeps running until the process ends; running static destructors under its feet can
// abort the process after every test passed, so the result is reported and the process ends at once.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
