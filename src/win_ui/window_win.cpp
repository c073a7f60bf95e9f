#include "win_ui/window_win.h"

#include "common/handle_win.h"
#include "common/wide.h"

namespace win_ui {

common::Status register_class(HINSTANCE instance, const WindowClass& cls) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = cls.procedure;
  wc.hInstance = instance;
  if (cls.arrow_cursor) wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = cls.background;
  wc.lpszClassName = cls.name;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return common::last_windows_error();
  return common::ok();
}

bool pump_message() {
  MSG msg;
  if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return false;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
  return true;
}

common::Result<HWND> create_label(HWND parent, HINSTANCE instance, const std::string& text, DWORD extra_style) {
  std::wstring wide = common::to_wide(text);
  HWND label = CreateWindowExW(0, L"STATIC", wide.c_str(), WS_CHILD | WS_VISIBLE | extra_style, 0, 0, 0, 0, parent,
                               nullptr, instance, nullptr);
  if (label == nullptr) return common::last_windows_error();
  return label;
}

}  // namespace win_ui
