// The share banner on Windows: a topmost, click-through popup strip with one centred label, run by a
// message loop on the banner's thread until WM_CLOSE destroys it.
// Asio (through the module headers) needs Winsock 2 ahead of <windows.h>.
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "common/handle_win.h"
#include "common/log.h"
#include "common/wide.h"
#include "share_banner/share_banner.h"

namespace share_banner {

namespace {

constexpr wchar_t kClassName[] = L"VelkarionShareBanner";

COLORREF colour(Rgb c) { return RGB(c.r, c.g, c.b); }
common::Error step_error(const char* step) { return common::last_windows_error().context(step); }

// The banner's user data: its background brush, deleted with the window.
struct BannerData {
  HBRUSH background = nullptr;
};

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      return 0;
    case WM_CTLCOLORSTATIC: {
      auto* data = reinterpret_cast<BannerData*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, colour(kTextColour));
      SetBkColor(dc, colour(kBackground));
      return data ? reinterpret_cast<LRESULT>(data->background) : 0;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      auto* data = reinterpret_cast<BannerData*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      if (data) DeleteObject(data->background);
      delete data;
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Steps 1 to 8; the shown banner, or the failing step's error.
common::Result<HWND> open_banner(const std::string& viewer_label) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (instance == nullptr) return step_error("GetModuleHandleW");
  HBRUSH background = CreateSolidBrush(colour(kBackground));

  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = window_proc;
  cls.hInstance = instance;
  cls.hbrBackground = background;
  cls.lpszClassName = kClassName;
  RegisterClassExW(&cls);  // fails harmlessly when an earlier banner registered it

  const int x = banner_x(GetSystemMetrics(SM_CXSCREEN));
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TRANSPARENT, kClassName, nullptr, WS_POPUP | WS_VISIBLE, x, 0,
                                kBannerWidth, kBannerHeight, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    auto e = step_error("CreateWindowExW");
    DeleteObject(background);
    return e;
  }
  std::wstring text = common::to_wide(banner_text(viewer_label));
  // SS_NOPREFIX: a viewer name such as "IT & Support" is shown as written, not with an underline.
  HWND label = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | WS_DISABLED | SS_CENTER | SS_NOPREFIX,
                               0, 0, 0, 0, window, nullptr, instance, nullptr);
  if (label == nullptr) {
    auto e = step_error("creating the banner label");
    DestroyWindow(window);
    DeleteObject(background);
    return e;
  }
  SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
  MoveWindow(label, 0, 0, kBannerWidth, kBannerHeight, TRUE);
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new BannerData{background}));
  ShowWindow(window, SW_SHOW);
  return window;
}

}  // namespace

namespace detail {

void run_banner(const std::string& viewer_label, common::Sender<WindowHandle> handle_out) {
  auto window = open_banner(viewer_label);
  if (!window) {
    VCA_WARN(kLogTarget, "could not open the share banner", {"err", window.error()});
    (void)handle_out.send(0);
    return;
  }
  (void)handle_out.send(reinterpret_cast<WindowHandle>(*window));
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace detail

void close_banner(WindowHandle handle) { PostMessageW(reinterpret_cast<HWND>(handle), WM_CLOSE, 0, 0); }

}  // namespace share_banner
