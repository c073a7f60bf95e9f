// The share banner on Windows: a topmost, click-through popup strip with one centred label, run by a
// message loop on the banner's thread until WM_CLOSE destroys it. Click-through takes a layered
// window: WS_EX_TRANSPARENT alone still hands a top-level window the mouse.
// Asio (through the module headers) needs Winsock 2 ahead of <windows.h>.
#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>

#include "common/handle_win.h"
#include "common/log.h"
#include "share_banner/share_banner.h"
#include "win_ui/window_win.h"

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
      auto* data = win_ui::window_data<BannerData>(window);
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, colour(kTextColour));
      SetBkColor(dc, colour(kBackground));
      return data ? reinterpret_cast<LRESULT>(data->background) : 0;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      auto data = win_ui::take_window_data<BannerData>(window);
      if (data) DeleteObject(data->background);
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

  // A class that could not be registered shows as CreateWindowExW's failure.
  (void)win_ui::register_class(instance, {.name = kClassName, .procedure = window_proc, .background = background});

  const int x = banner_x(GetSystemMetrics(SM_CXSCREEN));
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_LAYERED, kClassName, nullptr,
                                WS_POPUP | WS_VISIBLE, x, 0, kBannerWidth, kBannerHeight, nullptr, nullptr, instance,
                                nullptr);
  if (window == nullptr) {
    auto e = step_error("CreateWindowExW");
    DeleteObject(background);
    return e;
  }
  // Fully opaque. Until this is set a layered window shows nothing, so a banner that cannot be set
  // counts as not opened rather than as an invisible notice.
  if (!SetLayeredWindowAttributes(window, 0, 255, LWA_ALPHA)) {
    auto e = step_error("SetLayeredWindowAttributes");
    DestroyWindow(window);
    DeleteObject(background);
    return e;
  }
  // SS_NOPREFIX: a viewer name such as "IT & Support" is shown as written, not with an underline.
  auto label = win_ui::create_label(window, instance, banner_text(viewer_label),
                                    WS_DISABLED | SS_CENTER | SS_NOPREFIX)
                   .context("creating the banner label");
  if (!label) {
    DestroyWindow(window);
    DeleteObject(background);
    return std::move(label).error();
  }
  win_ui::set_font(*label, GetStockObject(DEFAULT_GUI_FONT));
  MoveWindow(*label, 0, 0, kBannerWidth, kBannerHeight, TRUE);
  win_ui::set_window_data(window, std::make_unique<BannerData>(BannerData{background}));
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
  win_ui::run_message_loop();
}

}  // namespace detail

void close_banner(WindowHandle handle) { PostMessageW(reinterpret_cast<HWND>(handle), WM_CLOSE, 0, 0); }

}  // namespace share_banner
