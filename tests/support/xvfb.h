// A private Xvfb for X11 tests, on a display number drawn at random from a wide range: the lowest free
// number (what Xvfb picks by itself) is the one a server of another test has just freed, and anything
// of that test still opening the name (a helper, an agent reopening a window) would then draw on this
// test's screen and take its focus and keys. The server is stopped when the object goes away, and it
// also dies with the test process (parent-death signal) should the test crash.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;  // Xlib's Display

namespace test_support {

class Xvfb {
 public:
  // Starts "Xvfb -screen 0 <screen>" and waits (generously) until it accepts connections. Nothing,
  // with a reason in *error, when it could not be started.
  static std::unique_ptr<Xvfb> start(const std::string& screen, std::string* error,
                                     std::chrono::seconds wait = std::chrono::seconds(60));
  // The same on display number `number` (":number"), for a test that brings a server back on the name
  // of one it stopped (take it from unused_display_number()). Fails when another server holds it.
  static std::unique_ptr<Xvfb> start_on(int number, const std::string& screen, std::string* error,
                                        std::chrono::seconds wait = std::chrono::seconds(60));
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // Ends the server now, as a closing desktop session would (SIGTERM, then SIGKILL after 10 s).
  void stop();

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  static std::unique_ptr<Xvfb> launch(int number, const std::string& screen, std::string* error,
                                      std::chrono::seconds wait);
  pid_t pid_;
  std::string display_;
};

// A display number that no server holds now, drawn at random from a range far above the low numbers
// that servers started elsewhere take, so it is unlikely to be one that another test used recently.
int unused_display_number();

// Asks the window to close as a window manager does for its close box: WM_DELETE_WINDOW, sent and
// synced on `display` (Xlib's Display), or without one from a client of its own on DISPLAY. False when
// that display cannot be opened.
bool ask_window_to_close(unsigned long window, _XDisplay* display = nullptr);

// Points DISPLAY at a server for its lifetime, restoring the previous value afterwards.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display);
  ~ScopedDisplay();

 private:
  std::optional<std::string> previous_;
};

}  // namespace test_support
