// The credentials window on Windows: a topmost Win32 window with eight child controls, run by a
// message loop on the calling thread until it is destroyed.
// Asio (through the module headers) needs Winsock 2 ahead of <windows.h>.
#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/handle_win.h"
#include "common/log.h"
#include "common/wide.h"
#include "credentials_window/credentials_window.h"
#include "credentials_window/pipe_server.h"
#include "win_ui/window_win.h"

namespace credentials_window {

namespace {

constexpr wchar_t kClassName[] = L"VelkarionCredentialsWindow";

// The window's own copies of what its buttons copy, freed on WM_DESTROY.
struct WindowData {
  std::string device_id;
  std::string password;
};

common::Error step_error(const char* step) { return common::last_windows_error().context(step); }

common::Result<HWND> create_button(HWND parent, HINSTANCE instance, const wchar_t* text, int id) {
  HWND button = CreateWindowExW(0, L"BUTTON", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 0, 0, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  if (button == nullptr) return step_error("creating a button");
  return button;
}

void layout_controls(HWND window, const HWND (&controls)[kControlCount]) {
  RECT client{};
  GetClientRect(window, &client);
  const auto places = layout(client.right - client.left);
  for (std::size_t i = 0; i < kControlCount; ++i) {
    const Rect& r = places[i];
    MoveWindow(controls[i], r.x, r.y, r.width, r.height, TRUE);
  }
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      return 0;
    case WM_COMMAND: {
      auto* data = win_ui::window_data<WindowData>(window);
      if (data == nullptr) return 0;
      switch (LOWORD(wparam)) {
        case kCopyDeviceIdButton:
          copy_to_clipboard(data->device_id);
          break;
        case kCopyPasswordButton:
          copy_to_clipboard(data->password);
          break;
        case kOkButton:
          DestroyWindow(window);
          break;
        default:
          break;
      }
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      win_ui::take_window_data<WindowData>(window);  // frees the copies
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

common::Status open_and_run(const ShownCredentials& shown) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (instance == nullptr) return step_error("GetModuleHandleW");

  // A class that could not be registered shows as CreateWindowExW's failure.
  (void)win_ui::register_class(instance, {.name = kClassName,
                                          .procedure = window_proc,
                                          .background = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1),
                                          .arrow_cursor = true});

  std::wstring title = common::to_wide(window_title());
  HWND window = CreateWindowExW(WS_EX_TOPMOST, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth, window_height(shown.unattended), nullptr,
                                nullptr, instance, nullptr);
  if (window == nullptr) return step_error("CreateWindowExW");

  HWND controls[kControlCount]{};
  auto fail = [&](common::Error e) {
    DestroyWindow(window);
    return common::Status(std::move(e));
  };
  struct Spec {
    bool button;
    std::string text;
    int id;
  };
  const Spec specs[kControlCount] = {
      {false, "Device ID", 0},   {false, shown.device_id, 0},          {true, "Copy", kCopyDeviceIdButton},
      {false, "Password", 0},    {false, shown.password, 0},           {true, "Copy", kCopyPasswordButton},
      {false, note_text(shown.unattended), 0}, {true, "OK", kOkButton},
  };
  for (std::size_t i = 0; i < kControlCount; ++i) {
    common::Result<HWND> made =
        specs[i].button ? create_button(window, instance, common::to_wide(specs[i].text).c_str(), specs[i].id)
                        : win_ui::create_label(window, instance, specs[i].text).context("creating a STATIC control");
    if (!made) return fail(std::move(made).error());
    controls[i] = *made;
  }
  HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
  for (HWND control : controls) win_ui::set_font(control, font);
  layout_controls(window, controls);

  win_ui::set_window_data(window, std::make_unique<WindowData>(WindowData{shown.device_id, shown.password}));
  ShowWindow(window, SW_SHOW);
  win_ui::run_message_loop();
  return common::ok();
}

}  // namespace

void window_thread(ShownCredentials shown) {
  auto ran = open_and_run(shown);
  if (!ran) VCA_WARN(kLogTarget, "could not open the credentials window", {"err", ran.error()});
}

}  // namespace credentials_window
