// The chat module's Linux ends on a private Xvfb: the page in WebKitGTK through PageView, the guards
// with the real XTest injector and GTK windows, the GTK confirmation dialog, and the process's Xlib
// error handling with GTK running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/input_guard.h"
#include "chat/input_guard_linux.h"
#include "chat/page_protocol.h"
#include "chat/page_view.h"
#include "gtk_ui/gtk_ui.h"
#include "input/injector.h"
#include "support/xvfb.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace chat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
constexpr int kWidth = 1280, kHeight = 800;
constexpr auto kPatience = 30s;

// Errors of displays GTK did not open, as the capture code's handler would record them.
std::atomic<int> g_recorded_error{0};
std::atomic<Display*> g_recorded_display{nullptr};
int record_error(Display* d, XErrorEvent* e) {
  g_recorded_display = d;
  g_recorded_error = e->error_code;
  return 0;
}

// One Xvfb and one GTK thread per test process (GTK cannot be started twice).
class Screen : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    server = test_support::Xvfb::start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", &error);
    ASSERT_NE(server, nullptr) << error;
    display = std::make_unique<test_support::ScopedDisplay>(server->display());
    // The process-wide handler a capture connection installs before any window opens.
    XSetErrorHandler(record_error);
    auto started = gtk_ui::start();
    ASSERT_TRUE(started) << started.error().to_string();
  }
  // The GTK thread lives as long as the process, and GDK ends the process when its server goes away:
  // the server dies with the process (parent-death signal), never before it (main ends with _Exit).
  std::unique_ptr<test_support::Xvfb> server;
  std::unique_ptr<test_support::ScopedDisplay> display;
};
[[maybe_unused]] ::testing::Environment* const g_screen = ::testing::AddGlobalTestEnvironment(new Screen);

// Another X client: the person at the machine. Its XTest input is not the agent's.
class Person {
 public:
  Person() : dpy_(XOpenDisplay(nullptr)) {}
  ~Person() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(dpy_, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }
  void key(KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }
  void focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  // Waits until the pointer holds no button; false when one stayed down.
  bool no_button_held() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      Window root, child;
      int rx, ry, wx, wy;
      unsigned mask = 0;
      XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      if (!(mask & (Button1Mask | Button3Mask))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  Display* display() const { return dpy_; }

 private:
  Display* dpy_;
};

template <typename F>
bool eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A GTK top-level at a fixed place that counts the presses and key presses it receives.
struct CountingWindow {
  GtkWidget* window = nullptr;
  WindowId xid = 0;
  std::atomic<int> presses{0};
  std::atomic<int> releases{0};
  std::atomic<int> keys{0};
  std::atomic<unsigned> last_keyval{0};

  CountingWindow(int x, int y, int w, int h) {
    auto made = gtk_ui::run([&] {
      window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
      gtk_window_set_default_size(GTK_WINDOW(window), w, h);
      gtk_window_move(GTK_WINDOW(window), x, y);
      gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
      g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                         static_cast<CountingWindow*>(self)->presses++;
                         return TRUE;
                       }), this);
      g_signal_connect(window, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                         static_cast<CountingWindow*>(self)->releases++;
                         return TRUE;
                       }), this);
      g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) {
                         static_cast<CountingWindow*>(self)->last_keyval = e->keyval;
                         static_cast<CountingWindow*>(self)->keys++;
                         return TRUE;
                       }), this);
      gtk_widget_show_all(window);
      xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    });
    EXPECT_TRUE(made);
  }
  ~CountingWindow() {
    gtk_ui::run([this] { gtk_widget_destroy(window); });
  }
};

// The agent's injector over the whole screen; positions in pixels.
struct Injector {
  std::unique_ptr<input::InputInjector> injector = input::windows_impl::new_injector({0, 0, kWidth, kHeight});
  static double fx(int x) { return x / double(kWidth - 1); }
  static double fy(int y) { return y / double(kHeight - 1); }
  void down(int x, int y, uint8_t b = 0) { injector->inject(input::MouseDown{b, fx(x), fy(y)}); }
  void up(int x, int y, uint8_t b = 0) { injector->inject(input::MouseUp{b, fx(x), fy(y)}); }
  void click(int x, int y) {
    down(x, y);
    up(x, y);
  }
  void key(const char* code) {
    injector->inject(input::Key{code, 1, std::nullopt});
    injector->inject(input::Key{code, 0, std::nullopt});
  }
};

class ChatX11 : public ::testing::Test {
 protected:
  void SetUp() override { install_local_input_filter(); }
  void TearDown() override {
    for (WindowId w : guarded_windows().members()) guarded_windows().remove(w);
  }
};

TEST_F(ChatX11, InjectedInputIsRefusedInsideAGuardedWindowOnly) {
  CountingWindow guarded(100, 100, 300, 200);  // 100 <= x < 400, 100 <= y < 300
  CountingWindow beside(400, 100, 200, 200);   // starts at the guarded window's right edge
  Person person;
  ASSERT_TRUE(eventually([&] { return guarded.xid && beside.xid; }));
  guarded_windows().add(guarded.xid);
  Injector agent;

  // An injected click inside is dropped; the person's click that follows is the only one to arrive.
  agent.click(200, 200);
  agent.click(100, 100);  // top-left corner: inside
  person.click(250, 150);
  ASSERT_TRUE(eventually([&] { return guarded.presses == 1 && guarded.releases == 1; }));
  // At x = right the click belongs to the window beside it and passes.
  agent.click(400, 200);
  EXPECT_TRUE(eventually([&] { return person.pointer() == std::pair{400, 200}; }));
  ASSERT_TRUE(eventually([&] { return beside.presses == 1; }));
  // The middle button is not guarded.
  agent.down(200, 200, 1);
  agent.up(200, 200, 1);
  ASSERT_TRUE(eventually([&] { return guarded.presses == 2; }));

  // Keys while the guarded window has the focus are dropped, the person's keys are not.
  person.focus(guarded.xid);
  agent.key("KeyA");
  person.key(XK_b);
  ASSERT_TRUE(eventually([&] { return guarded.keys == 1; }));
  EXPECT_EQ(guarded.last_keyval, static_cast<unsigned>(GDK_KEY_b));
  // With the focus elsewhere they pass.
  person.focus(beside.xid);
  agent.key("KeyC");
  ASSERT_TRUE(eventually([&] { return beside.keys == 1; }));
  EXPECT_EQ(guarded.presses, 2);
  EXPECT_EQ(guarded.keys, 1);
}

TEST_F(ChatX11, AReleaseFollowsItsPressSoNoButtonStaysHeld) {
  CountingWindow guarded(100, 100, 300, 200);
  Person person;
  ASSERT_TRUE(eventually([&] { return guarded.xid != 0; }));
  guarded_windows().add(guarded.xid);
  Injector agent;
  struct Case {
    const char* what;
    std::pair<int, int> press, release;
    uint8_t button;
  };
  const Case cases[] = {
      {"left press outside, release inside", {50, 50}, {200, 200}, 0},
      {"right press outside, release inside", {50, 50}, {200, 200}, 2},
      {"left press inside, release outside", {200, 200}, {50, 50}, 0},
  };
  for (const auto& c : cases) {
    agent.down(c.press.first, c.press.second, c.button);
    agent.up(c.release.first, c.release.second, c.button);
    EXPECT_TRUE(person.no_button_held()) << c.what;
  }
  // A window that is gone passes.
  guarded_windows().add(0x7fffff);
  agent.down(50, 50);
  agent.up(50, 50);
  EXPECT_TRUE(person.no_button_held());
  EXPECT_EQ(guarded.presses, 0);
}

// The Yes or No button of the open message dialog, in root coordinates.
std::optional<std::pair<int, int>> dialog_button(int response) {
  auto where = gtk_ui::run([response]() -> std::optional<std::pair<int, int>> {
    GList* tops = gtk_window_list_toplevels();
    std::optional<std::pair<int, int>> out;
    for (GList* l = tops; l; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(l->data), response);
      if (!b || !gtk_widget_get_mapped(b)) continue;
      GtkAllocation a;
      gtk_widget_get_allocation(b, &a);
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(l->data)), &ox, &oy);
      int tx = 0, ty = 0;
      gtk_widget_translate_coordinates(b, GTK_WIDGET(l->data), a.width / 2, a.height / 2, &tx, &ty);
      out = std::pair{ox + tx, oy + ty};
    }
    g_list_free(tops);
    return out;
  });
  return where ? *where : std::nullopt;
}

TEST_F(ChatX11, ConfirmationDialogRefusesInjectedAnswers) {
  CountingWindow chat_window(700, 500, 200, 100);
  ASSERT_TRUE(eventually([&] { return chat_window.xid != 0; }));
  guarded_windows().add(chat_window.xid);
  Person person;
  Injector agent;
  for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    // Asked from a window's thread, as the chat window does.
    auto answer = std::async(std::launch::async, [] { return guarded_confirm("Run command?", "ipconfig /all"); });
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(eventually([&] { return (button = dialog_button(response)).has_value(); }));
    auto members = guarded_windows().members();
    ASSERT_EQ(members.size(), 2u);
    const WindowId dialog = members[0] == chat_window.xid ? members[1] : members[0];
    person.focus(dialog);
    // The agent's click on the button and its Return are dropped: the dialog stays up.
    agent.click(button->first, button->second);
    agent.key("Enter");
    agent.key("Space");
    person.click(10, 790);  // a sentinel outside: everything before it has been handled
    EXPECT_EQ(answer.wait_for(1s), std::future_status::timeout);
    ASSERT_TRUE(dialog_button(response).has_value());
    EXPECT_TRUE(guarded_windows().contains(dialog));
    // The person answers.
    person.click(button->first, button->second);
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), response == GTK_RESPONSE_YES);
    EXPECT_EQ(guarded_windows().members(), std::vector<WindowId>{chat_window.xid});
  }
}

TEST_F(ChatX11, ErrorsOfOtherDisplaysStillReachTheHandlerInstalledBeforeGtk) {
  CountingWindow open_window(100, 100, 200, 200);
  ASSERT_TRUE(eventually([&] { return open_window.xid != 0; }));
  // An error on a connection of its own (as capture has) reaches the handler installed before GTK,
  // and the process survives it.
  Display* own = XOpenDisplay(nullptr);
  ASSERT_NE(own, nullptr);
  Window gone = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(own, gone);
  XSync(own, False);
  // While the GTK thread holds one of GDK's error traps, Xlib has GDK's handler in place and an
  // error of another display passes unrecorded; so the error is provoked until one lands outside a
  // trap, spread over seconds, as a loaded machine can keep the GTK thread inside one trap for long.
  // Without the router none ever reaches the earlier handler.
  XWindowAttributes attrs;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (g_recorded_error != BadWindow && std::chrono::steady_clock::now() < until) {
    g_recorded_error = 0;
    XGetWindowAttributes(own, gone, &attrs);
    XSync(own, False);
    if (g_recorded_error != BadWindow) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(g_recorded_error, BadWindow);
  EXPECT_EQ(g_recorded_display, own);
  XCloseDisplay(own);
  // GDK's own error traps still work on its display.
  auto trapped = gtk_ui::run([] {
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    XWindowAttributes a;
    Display* x = gdk_x11_display_get_xdisplay(gdk);
    Window gone = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(x, gone);
    XGetWindowAttributes(x, gone, &a);
    return gdk_x11_display_error_trap_pop(gdk);
  });
  ASSERT_TRUE(trapped);
  EXPECT_EQ(*trapped, BadWindow);
}

// The page in WebKitGTK, shown in a plain GTK window at the top-left corner.
class PageInWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = PageView::create([this](std::string text) {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(text));
      cv_.notify_all();
    });
    ASSERT_TRUE(made) << made.error().to_string();
    view_ = std::move(*made);
    // At once, while the page is still loading.
    view_->deliver(SetAgentName{"Early Bird"});
    view_->deliver(SystemLine{"computer", "welcome"});
    view_->evaluate("window.__early = 1", [this] {
      std::lock_guard lock(mutex_);
      early_ran_ = true;
      cv_.notify_all();
    });
    auto shown = gtk_ui::run([this] {
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
      gtk_window_set_default_size(GTK_WINDOW(window_), 700, 600);
      gtk_window_move(GTK_WINDOW(window_), 0, 0);
      gtk_container_add(GTK_CONTAINER(window_), static_cast<GtkWidget*>(view_->widget()));
      gtk_widget_show_all(window_);
      xid_ = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
    });
    ASSERT_TRUE(shown);
  }
  void TearDown() override {
    {
      // The early script's report touches the fixture: it has come before the fixture goes.
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, kPatience, [&] { return early_ran_; });
    }
    view_.reset();
    gtk_ui::run([this] { gtk_widget_destroy(window_); });
  }

  // The value of a page expression, read back through the page's own posting path.
  json probe(const std::string& expression) {
    const std::string tag = "probe" + std::to_string(++probes_);
    view_->evaluate("window.ipc.postMessage(JSON.stringify({" + tag + ": (" + expression + ")}))");
    std::unique_lock lock(mutex_);
    json out;
    cv_.wait_for(lock, kPatience, [&] {
      for (const auto& p : posted_) {
        auto j = json::parse(p, nullptr, false);
        if (j.is_object() && j.contains(tag)) {
          out = j[tag];
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // The page's requests, decoded by the chat window's reader (probes left out).
  std::vector<std::optional<FromPage>> requests() {
    std::lock_guard lock(mutex_);
    std::vector<std::optional<FromPage>> out;
    for (const auto& p : posted_)
      if (p.find("\"probe") == std::string::npos) out.push_back(decode_from_page(p));
    return out;
  }
  std::pair<int, int> centre_of(const std::string& selector) {
    auto r = probe("(() => { const r = document.querySelector('" + selector +
                   "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    return {static_cast<int>(r[0].get<double>()), static_cast<int>(r[1].get<double>())};
  }

  std::unique_ptr<PageView> view_;
  GtkWidget* window_ = nullptr;
  WindowId xid_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> posted_;
  bool early_ran_ = false;
  int probes_ = 0;
};

TEST_F(PageInWebKit, EarlyDeliveriesShowAndClicksAndTypingReachTheHost) {
  EXPECT_EQ(probe("document.querySelector('#agent-name').textContent"), "Early Bird");
  EXPECT_EQ(probe("document.title"), "Early Bird \u2014 Support Chat");
  EXPECT_EQ(probe("document.querySelector('#timeline .sys .text').textContent"), "welcome");

  view_->deliver(ChatLine{"!run ipconfig /all\r\nnetstat -an"});
  ASSERT_EQ(probe("document.querySelectorAll('.run').length"), 1);
  Person person;
  auto [x, y] = centre_of(".run");
  person.click(x, y);
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));

  auto [ix, iy] = centre_of("#input");
  person.focus(xid_);
  person.click(ix, iy);
  ASSERT_TRUE(eventually([&] { return probe("document.activeElement.id") == "input"; }));
  for (KeySym k : {XK_space, XK_h, XK_i, XK_space, XK_Return}) person.key(k);
  ASSERT_TRUE(eventually([&] { return requests().size() == 2; }));
  std::vector<std::optional<FromPage>> expected{RunCommand{"ipconfig /all\r\nnetstat -an"}, Send{"hi"}};
  EXPECT_EQ(requests(), expected);
  EXPECT_EQ(probe("document.querySelector('#timeline .row.own .bubble').textContent"), "hi");
}

// What waits on a script runs once WebKit has run it in the page, for one given while the page still
// loaded and for one given after: the script's own effects come first.
TEST_F(PageInWebKit, WhatWaitsOnAScriptRunsAfterThePageRanIt) {
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, kPatience, [&] { return early_ran_; }));
  }
  EXPECT_EQ(probe("window.__early"), 1);

  struct Seen {
    bool ran = false;
    bool posted_before = false;
  };
  auto seen = std::make_shared<Seen>();
  view_->evaluate("window.ipc.postMessage('ran')", [this, seen] {
    std::lock_guard lock(mutex_);
    seen->posted_before = std::find(posted_.begin(), posted_.end(), "ran") != posted_.end();
    seen->ran = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(cv_.wait_for(lock, kPatience, [&] { return seen->ran; }));
  EXPECT_TRUE(seen->posted_before);
}

}  // namespace
}  // namespace chat

// The GTK thread (and WebKit's threads) keep running until the process ends; running the static
// destructors of GTK, WebKit and the test under their feet can abort the process after every test
// passed. The result is reported and the process ends at once, as the agent's own exits do.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
