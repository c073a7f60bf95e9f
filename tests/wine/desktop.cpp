/*
 * Finds the windows of the running process, reads their text, geometry and pixels, and waits for
 * them to reach a state. Most waits look first, then stop on success or at the deadline, and
 * otherwise sleep 20 ms, so even a zero limit gets one look and callers must check what came back.
 * Those sleeps dispatch no messages, so they suit windows run by another thread; for windows of
 * the calling thread, pump_until dispatches while it waits. WatchedThread shares its state with
 * the thread it starts, so that thread may outlive the object.
 */
#include "wine/desktop.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace wine_tests {

namespace {

struct Search {
  const wchar_t* window_class;
  const wchar_t* title;
  std::vector<HWND> found;
};

// Returns TRUE on every path, since FALSE would end the enumeration before the remaining windows
// were seen.
BOOL CALLBACK collect_top_level(HWND window, LPARAM lparam) {
  auto& search = *reinterpret_cast<Search*>(lparam);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId()) return TRUE;
  if (class_name(window) != search.window_class) return TRUE;
  if (search.title != nullptr && window_text(window) != search.title) return TRUE;
  search.found.push_back(window);
  return TRUE;
}

}  // namespace

std::vector<HWND> windows_of_class(const wchar_t* window_class, const wchar_t* title) {
  Search search{window_class, title, {}};
  // EnumWindows makes all its callbacks before it returns, so a local can be handed over by
  // address.
  EnumWindows(collect_top_level, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<HWND> wait_for_windows(const wchar_t* window_class, std::size_t count, std::chrono::milliseconds limit,
                                   const wchar_t* title) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = windows_of_class(window_class, title);
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    Sleep(20);
  }
}

HWND wait_for_window(const wchar_t* window_class, std::chrono::milliseconds limit, const wchar_t* title) {
  auto found = wait_for_windows(window_class, 1, limit, title);
  return found.empty() ? nullptr : found.front();
}

// The class name doubles as the title. A popup without a frame has a client area equal to its
// window rectangle, so client and screen pixels agree for a window at 0,0. A class that is already
// registered keeps its first procedure, whatever is passed later.
HWND open_test_window(const wchar_t* window_class, WNDPROC procedure, int x, int y, int width, int height) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = instance;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = window_class;
  RegisterClassExW(&wc);  // fails harmlessly when the class is already there
  return CreateWindowExW(0, window_class, window_class, WS_POPUP | WS_VISIBLE, x, y, width, height, nullptr, nullptr,
                         instance, nullptr);
}

std::wstring window_text(HWND window) {
  // One extra place holds the terminator: for "abc" the buffer has 4 characters, the call returns
  // 3, and the resize drops the NUL. An untitled window gives an empty string.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::wstring class_name(HWND window) {
  wchar_t name[256];
  const int n = GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::vector<HWND> child_windows(HWND window) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
    children.push_back(child);
  return children;
}

bool wait_until_serving(HWND window, std::chrono::milliseconds limit) {
  DWORD_PTR result = 0;
  // WM_NULL asks for nothing, so a reply only shows that the window's thread got round to taking
  // messages.
  return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, static_cast<UINT>(limit.count()), &result) != 0;
}

std::vector<HWND> wait_for_children(HWND window, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto children = child_windows(window);
    if (children.size() >= count || std::chrono::steady_clock::now() >= deadline) return children;
    Sleep(20);
  }
}

RECT window_rect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  // The style is checked because GetParent returns the owner for a popup. The two corners are
  // mapped as two points: with the parent's client origin at 100,50, a child at screen 110,70 is
  // reported at 10,20.
  if (HWND parent = GetParent(window); parent != nullptr && (GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD))
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

COLORREF wait_for_pixel(HWND window, int x, int y, COLORREF expected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    HDC dc = GetDC(window);
    const COLORREF seen = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    if (seen == expected || std::chrono::steady_clock::now() >= deadline) return seen;
    Sleep(20);
  }
}

// A `done` that is never true makes this a plain pause that keeps dispatching for the whole limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The wait is capped at 20 ms because `done` may come true without any message arriving. With
    // 7 ms left it waits 7, with 300 left it waits 20.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 20)), QS_ALLINPUT);
    MSG msg;
    // The queue is emptied each round, because the wait above wakes for new input and not for
    // messages already seen and left there.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

// `ended` is read and written under the mutex; `thread` is touched only by the constructor and
// destructor of WatchedThread.
struct WatchedThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::thread thread;
};

WatchedThread::WatchedThread(std::function<void()> body) : state_(std::make_shared<State>()) {
  // The thread holds its own reference to the state, so the mutex and flag still exist if it
  // finishes after a detach.
  state_->thread = std::thread([state = state_, body = std::move(body)] {
    body();
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  });
}

WatchedThread::~WatchedThread() {
  // A zero limit just reads the flag. Once it is set, the join has only the thread's last steps to
  // wait for; a thread still running must be detached, since destroying a joinable std::thread
  // terminates the program.
  if (ended_within(0ms))
    state_->thread.join();
  else
    state_->thread.detach();
}

bool WatchedThread::ended_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The predicate covers a thread that ended before the wait began, as well as spurious wakeups.
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

}  // namespace wine_tests
