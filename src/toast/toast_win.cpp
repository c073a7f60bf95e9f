// The disclosure toast on Windows: a topmost tool window with an accent strip, a title and a body,
// run by a message loop on the toast's thread until its timer destroys it.
#include <windows.h>

#include <memory>
#include <string>

#include "common/handle_win.h"
#include "common/log.h"
#include "toast/toast.h"
#include "win_ui/window_win.h"

namespace toast {

namespace {

constexpr wchar_t kClassName[] = L"VelkarionToast";
constexpr UINT_PTR kCloseTimer = 1;

COLORREF colour(Rgb c) { return RGB(c.r, c.g, c.b); }
common::Error step_error(const char* step) { return common::last_windows_error().context(step); }

// The toast's user data, in this order; all four are deleted with the window.
struct ToastData {
  HBRUSH background = nullptr;
  HBRUSH accent = nullptr;
  HFONT title_font = nullptr;
  HFONT body_font = nullptr;
};

void delete_objects(const ToastData& d) {
  if (d.background) DeleteObject(d.background);
  if (d.accent) DeleteObject(d.accent);
  if (d.title_font) DeleteObject(d.title_font);
  if (d.body_font) DeleteObject(d.body_font);
}

common::Result<HWND> create_label(HWND parent, HINSTANCE instance, const std::string& text, DWORD extra_style = 0) {
  return win_ui::create_label(parent, instance, text, WS_DISABLED | extra_style).context("creating a toast label");
}

HFONT segoe_ui(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      return 0;
    case WM_CTLCOLORSTATIC: {
      auto* data = win_ui::window_data<ToastData>(window);
      const auto role = GetWindowLongPtrW(reinterpret_cast<HWND>(lparam), GWLP_USERDATA);
      const auto colours = label_colours(data != nullptr, role);
      if (!colours) return 0;
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, colour(colours->text));
      SetBkColor(dc, colour(colours->background));
      return reinterpret_cast<LRESULT>(colours->brush == Brush::Accent ? data->accent : data->background);
    }
    case WM_ERASEBKGND: {
      // The class's brush is the first toast's and is deleted with it; later toasts paint with their own.
      auto* data = win_ui::window_data<ToastData>(window);
      if (data == nullptr) return DefWindowProcW(window, message, wparam, lparam);
      RECT area{};
      GetClientRect(window, &area);
      FillRect(reinterpret_cast<HDC>(wparam), &area, data->background);
      return 1;
    }
    case WM_TIMER:
      if (wparam == kCloseTimer) {
        KillTimer(window, kCloseTimer);
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY: {
      auto data = win_ui::take_window_data<ToastData>(window);
      if (data) delete_objects(*data);
      PostQuitMessage(0);
      return 0;
    }
    default:
      // WM_CLOSE included: DefWindowProcW destroys the toast, so a close from outside ends it (and its
      // thread) before its timer fires.
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Steps 1 to 8; the shown toast, or the failing step's error.
common::Status open_toast(const std::string& title, const std::string& body, std::chrono::milliseconds lifetime) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (instance == nullptr) return step_error("GetModuleHandleW");
  ToastData objects;
  objects.background = CreateSolidBrush(colour(kBackground));
  objects.accent = CreateSolidBrush(colour(kAccent));

  // A class that could not be registered shows as CreateWindowExW's failure.
  (void)win_ui::register_class(instance,
                               {.name = kClassName, .procedure = window_proc, .background = objects.background});

  const int x = toast_x(GetSystemMetrics(SM_CXSCREEN));
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClassName, nullptr, WS_POPUP | WS_VISIBLE, x, 16,
                                kToastWidth, kToastHeight, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    auto e = step_error("CreateWindowExW");
    delete_objects(objects);
    return e;
  }
  auto fail = [&](common::Error e) {
    DestroyWindow(window);
    delete_objects(objects);
    return common::Status(std::move(e));
  };
  auto accent = create_label(window, instance, "");
  if (!accent) return fail(std::move(accent).error());
  SetWindowLongPtrW(*accent, GWLP_USERDATA, kAccentRole);
  MoveWindow(*accent, 0, 0, 4, kToastHeight, TRUE);

  objects.title_font = segoe_ui(-20, FW_BOLD);
  objects.body_font = segoe_ui(-17, FW_NORMAL);

  auto heading = create_label(window, instance, title);
  if (!heading) return fail(std::move(heading).error());
  SetWindowLongPtrW(*heading, GWLP_USERDATA, kTitleRole);
  win_ui::set_font(*heading, objects.title_font);
  MoveWindow(*heading, 20, 16, 324, 22, TRUE);

  // SS_NOPREFIX: the viewer's name is shown as written ("IT & Support" keeps its "&").
  auto text = create_label(window, instance, body, SS_NOPREFIX);
  if (!text) return fail(std::move(text).error());
  SetWindowLongPtrW(*text, GWLP_USERDATA, kBodyRole);
  win_ui::set_font(*text, objects.body_font);
  MoveWindow(*text, 20, 44, 324, 64, TRUE);

  win_ui::set_window_data(window, std::make_unique<ToastData>(objects));
  ShowWindow(window, SW_SHOW);
  SetTimer(window, kCloseTimer, static_cast<UINT>(lifetime.count()), nullptr);
  return common::ok();
}

}  // namespace

namespace detail {

void run_toast(const std::string& title, const std::string& body, std::chrono::milliseconds lifetime) {
  auto opened = open_toast(title, body, lifetime);
  if (!opened) {
    VCA_WARN(kLogTarget, "could not open the disclosure toast", {"err", opened.error()});
    return;
  }
  win_ui::run_message_loop();
}

}  // namespace detail

}  // namespace toast
