// The real chat window on a private Xvfb: GTK window and WebKitGTK page, read back from X by xprop and
// xwininfo, typed into by another X client (xdotool); the agent's injected keys refused; an X
// connection of the agent's own surviving its errors and its loss while a window is open; closing
// the window ending the process with 0; the process still ending after its X server went away.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

#include "chat/chat_window.h"
#include "common/x11_linux.h"
#include "gtk_ui/x_error_chain.h"
#include "input/injector.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/x_key_trail.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#undef Status

namespace chat {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
constexpr int kWidth = 1024, kHeight = 768;

// A connection of the agent's own (as capture opens one), made before GTK starts, so GDK's handlers
// are installed over the process's.
Display* g_capture = nullptr;

class Screen : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    server = test_support::Xvfb::start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", &error);
    ASSERT_NE(server, nullptr) << error;
    display = std::make_unique<test_support::ScopedDisplay>(server->display());
    // The web view's folder goes under the log folder: the test's own.
    ::setenv("ProgramData", program_data.path().c_str(), 1);
    g_capture = common::x11::open_display();
    ASSERT_NE(g_capture, nullptr);
  }
  // The process ends with _Exit: the folder goes here, not in a destructor.
  void TearDown() override { std::filesystem::remove_all(program_data.path()); }
  test_support::TempDir program_data;
  std::unique_ptr<test_support::Xvfb> server;
  std::unique_ptr<test_support::ScopedDisplay> display;
};
[[maybe_unused]] ::testing::Environment* const g_screen = ::testing::AddGlobalTestEnvironment(new Screen);

// Where the keys went on the display during a test, told when it fails.
class ChatWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    keys = test_support::XKeyTrail::start(static_cast<Screen*>(g_screen)->server->display(), &error);
    ASSERT_TRUE(keys) << error;
  }
  void TearDown() override {
    if (HasFailure() && keys) std::cout << keys->told() << "the test is pid " << ::getpid() << "\n";
  }
  std::unique_ptr<test_support::XKeyTrail> keys;
};

std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto r = test_support::run_process(program, args);
  EXPECT_EQ(r.exit_code, 0) << program << ": " << r.err;
  return r.out;
}

std::string hex(WindowId id) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(id));
  return b;
}

// A window opened as a session opens it; its X window is the guarded set's newest member.
struct RealWindow {
  RealWindow() {
    auto before = guarded_windows().members();
    auto [tx, rx] = common::make_channel<std::string>();
    outgoing = std::move(rx);
    started = start_chat_window("Ann Technician", std::move(tx), [] {}, run_chat_window);
    for (WindowId w : guarded_windows().members())
      if (std::find(before.begin(), before.end(), w) == before.end()) xid = w;
  }
  common::Receiver<std::string> outgoing;
  common::Result<ChatWindowHandle> started = common::Error("not started");
  WindowId xid = 0;

  // Clicks into the message field and types, as the person does through another X client.
  void type_as_person(const std::string& text) {
    run("/usr/bin/xdotool", {"windowfocus", "--sync", hex(xid)});
    run("/usr/bin/xdotool", {"mousemove", "--window", hex(xid), "120", "427", "click", "1"});
    run("/usr/bin/xdotool", {"type", "--delay", "20", text});
    run("/usr/bin/xdotool", {"key", "Return"});
  }
  // The person's first message: the page may still be loading, or the field not yet focused, when
  // typing starts, so the person types again until `expected` arrives whole (what arrived last).
  std::optional<std::string> first_message(const std::string& text, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + 90s;
    std::optional<std::string> got;
    while (std::chrono::steady_clock::now() < deadline) {
      type_as_person(text);
      while (auto next = outgoing.receive_for(3s)) got = next;
      if (got == expected) break;
    }
    return got;
  }
};

TEST_F(ChatWindowX11, TheWindowsTitleSizeAndKeepAboveAsXSeesThem) {
  RealWindow w;
  ASSERT_TRUE(w.started) << w.started.error().to_string();
  ASSERT_NE(w.xid, 0u);
  auto info = run("/usr/bin/xwininfo", {"-id", hex(w.xid)});
  EXPECT_NE(info.find("Width: 460"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 560"), std::string::npos) << info;
  auto props = run("/usr/bin/xprop", {"-id", hex(w.xid), "_NET_WM_NAME", "_NET_WM_STATE"});
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Velkarion AI Dunmarle — Support Chat\""), std::string::npos)
      << props;
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;

  // Once the page is up (what is typed arrives, trimmed) its document title has not become the window's.
  EXPECT_EQ(w.first_message("  hello there  ", "hello there"), "hello there");
  props = run("/usr/bin/xprop", {"-id", hex(w.xid), "_NET_WM_NAME"});
  EXPECT_NE(props.find("\"Velkarion AI Dunmarle — Support Chat\""), std::string::npos) << props;
}

TEST_F(ChatWindowX11, KeysTheAgentInjectsIntoTheWindowSendNothing) {
  RealWindow w;
  ASSERT_TRUE(w.started);
  ASSERT_EQ(w.first_message("first", "first"), "first");  // the field has focus and the page is up
  auto injector = input::windows_impl::new_injector({0, 0, kWidth, kHeight});
  for (const char* code : {"KeyX", "Enter"}) {
    injector->inject(input::Key{code, 1, std::nullopt});
    injector->inject(input::Key{code, 0, std::nullopt});
  }
  run("/usr/bin/xdotool", {"type", "--delay", "20", "second"});
  run("/usr/bin/xdotool", {"key", "Return"});
  // The next message is the person's alone: the injected key and Enter never reached the field.
  EXPECT_EQ(w.outgoing.receive_for(60s), "second");
}

TEST_F(ChatWindowX11, TheAgentsOwnConnectionSurvivesItsErrorsAndItsLossWhileAWindowIsOpen) {
  RealWindow w;
  ASSERT_TRUE(w.started);
  // A protocol error: recorded for the calling thread, never GDK's business. GDK's error traps
  // swap its handler in for a moment, so the error is provoked until it lands outside one.
  ASSERT_TRUE(eventually(
      [&] {
        common::x11::clear_last_error();
        Window root;
        int x, y;
        unsigned width, height, border, depth;
        XGetGeometry(g_capture, 0x1fffffff, &root, &x, &y, &width, &height, &border, &depth);
        XSync(g_capture, False);
        return common::x11::last_error() == BadDrawable;
      },
      30s, 50ms));
  // The connection breaks (as when its socket fails): marked lost, and the process goes on.
  ::shutdown(ConnectionNumber(g_capture), SHUT_RDWR);
  XSync(g_capture, False);
  EXPECT_TRUE(common::x11::connection_lost(g_capture));
  // The window is still served.
  EXPECT_EQ(w.first_message("still here", "still here"), "still here");
}

TEST(ChatWindowX11DeathTest, ClosingTheWindowEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RealWindow w;
        if (!w.started || !w.xid) std::_Exit(3);
        // From another client, as a window manager sends it for the close box.
        if (!test_support::ask_window_to_close(w.xid)) std::_Exit(5);
        std::this_thread::sleep_for(60s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChatWindowX11DeathTest, TheProcessStillEndsAfterItsXServerWentAway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RealWindow w;
        if (!w.started || !w.xid) std::_Exit(3);
        if (w.first_message("up", "up") != "up") std::_Exit(5);  // the page is up
        // The desktop session ends under the open window (this child's own server).
        static_cast<Screen*>(g_screen)->server.reset();
        if (!eventually([] { return gtk_ui::gdk_display_lost(); }, 30s)) std::_Exit(6);
        ::alarm(60);  // an exit that hangs ends here, by a signal, not by its status
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace chat

// GTK's and WebKit's threads run until the process ends: no static destructors under them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
