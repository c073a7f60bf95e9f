// Helpers of the cases that open windows (run.sh test-display): they find the windows of this
// process by class from inside wine (the toast and the banner have no title, so no X name), read
// them back, and watch the threads that run them.
#pragma once

#include "wine/wine_support.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wine_tests {

using namespace std::chrono_literals;

// The top-level windows of this process with the class (and, unless null, the title), in Z order.
std::vector<HWND> windows_of_class(const wchar_t* window_class, const wchar_t* title = nullptr);

// Waits until `count` such windows exist and returns them; fewer (possibly none) after `limit`.
std::vector<HWND> wait_for_windows(const wchar_t* window_class, std::size_t count,
                                   std::chrono::milliseconds limit = 10s, const wchar_t* title = nullptr);
// The first one, or null after `limit`.
HWND wait_for_window(const wchar_t* window_class, std::chrono::milliseconds limit = 10s, const wchar_t* title = nullptr);

// A plain white visible popup of the test's own at the screen rectangle given, with its class registered
// on first use (`procedure` receives its messages); null when it cannot be made.
HWND open_test_window(const wchar_t* window_class, WNDPROC procedure, int x, int y, int width, int height);

std::wstring window_text(HWND window);
std::wstring class_name(HWND window);
// The direct children of a window, in Z order.
std::vector<HWND> child_windows(HWND window);
// Returns once the thread of a window takes messages, that is once it has finished building its window
// and runs its message loop; false when it does not within `limit`.
bool wait_until_serving(HWND window, std::chrono::milliseconds limit = 5s);
// Waits until a window has `count` children (a window's thread creates them after the window itself);
// its children, however many there are after `limit`.
std::vector<HWND> wait_for_children(HWND window, std::size_t count, std::chrono::milliseconds limit = 5s);
// A window's rectangle: in screen pixels for a top-level window, in its parent's client pixels for a child.
RECT window_rect(HWND window);

// The colour shown at a point of a window's client area, once it has been painted as `expected`
// (waits up to `limit` for the window's thread to paint; the last colour read otherwise).
COLORREF wait_for_pixel(HWND window, int x, int y, COLORREF expected, std::chrono::milliseconds limit = 5s);

// Dispatches the calling thread's messages until `done` holds or `limit` has passed; `done` after all.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A thread that runs one function (a window's thread) and can be asked whether it has ended. It is
// joined when it ended; one that is still running at the end is left to the process's exit.
class WatchedThread {
 public:
  explicit WatchedThread(std::function<void()> body);
  ~WatchedThread();
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;
  // True as soon as the function has returned; false when it is still running after `limit`.
  bool ended_within(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace wine_tests
