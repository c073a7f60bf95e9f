// Win32 window helpers shared by the window modules (credentials window, share banner, toast, chat
// window). Windows seam files only: brings in <windows.h>, so a file whose other headers bring Asio
// includes Winsock 2 first.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace win_ui {

struct WindowClass {
  const wchar_t* name = nullptr;
  WNDPROC procedure = nullptr;
  // Painted behind the client area; nullptr when the window paints its own.
  HBRUSH background = nullptr;
  // The standard arrow over the client area; without it the class has no cursor of its own.
  bool arrow_cursor = false;
};

// Registers a window class of this process. A class that an earlier window of the same kind
// registered counts as success; that registration's brush and cursor stay the class's.
common::Status register_class(HINSTANCE instance, const WindowClass& cls);

// Waits for one message of the calling thread's queue and dispatches it; false once WM_QUIT arrives
// or the queue fails.
bool pump_message();

// Runs the calling thread's message loop until WM_QUIT (a window's PostQuitMessage on WM_DESTROY).
inline void run_message_loop() {
  while (pump_message()) {
  }
}

// A STATIC child control showing text (UTF-8), WS_CHILD | WS_VISIBLE plus extra_style, of no size
// until it is moved; on failure the Windows error, for the caller to name its step.
common::Result<HWND> create_label(HWND parent, HINSTANCE instance, const std::string& text, DWORD extra_style = 0);

// Gives a control its font and redraws it.
inline void set_font(HWND control, HGDIOBJ font) {
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

// A window's own data, owned through GWLP_USERDATA from set_window_data until take_window_data
// (on WM_DESTROY).
template <typename T>
void set_window_data(HWND window, std::unique_ptr<T> data) {
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data.release()));
}

// The pointer a window keeps in GWLP_USERDATA: its data from set_window_data, or a pointer it does not
// own that its procedure stored on WM_NCCREATE; nullptr while none is set.
template <typename T>
T* window_data(HWND window) {
  return reinterpret_cast<T*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Takes the data back, leaving the window none, so that messages after WM_DESTROY see nullptr.
template <typename T>
std::unique_ptr<T> take_window_data(HWND window) {
  std::unique_ptr<T> data(window_data<T>(window));
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  return data;
}

}  // namespace win_ui
