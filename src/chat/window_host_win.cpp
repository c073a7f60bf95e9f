// Windows window host: a topmost Win32 window whose client area the WebView2 control fills. The
// control is created through its loader DLL, loaded at run time; its completions arrive on this
// thread's message loop, which the host pumps while it waits for them. A posted message wakes the loop
// for the window's queue.
// Our headers first: the channel header brings Asio, which must see Winsock before <windows.h>.
#include "chat/chat_window.h"
#include "chat/input_guard_windows.h"
#include "chat/page.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chat/webview2_win.h"
#include "common/console.h"
#include "common/handle_win.h"
#include "common/wide.h"
#include "win_ui/window_win.h"

namespace chat {

namespace {

using namespace webview2;

constexpr UINT kWake = WM_APP + 1;
constexpr const wchar_t* kClassName = L"VelkarionChatWindow";

std::string hresult_text(HRESULT hr) { return common::os_error_text(static_cast<int>(hr)); }

// A COM object of ours with a reference count; asked for any interface, it answers with itself (the
// runtime only ever asks a handler for the handler's own interface or IUnknown).
template <typename Interface>
class Handler : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  virtual ~Handler() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// The completion of an asynchronous creation: its result (E_PENDING until it arrives) and, on
// success, a reference of its own to the object made.
template <typename Interface, typename Made>
struct Completion final : Handler<Interface> {
  HRESULT result = E_PENDING;
  Made* made = nullptr;
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, Made* object) override {
    result = hr;
    if (SUCCEEDED(hr) && object) {
      object->AddRef();
      made = object;
    }
    return S_OK;
  }
};
using EnvironmentDone =
    Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>;
using ControllerDone = Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>;

struct MessageReceived final : Handler<ICoreWebView2WebMessageReceivedEventHandler> {
  std::shared_ptr<WindowEvents> events;
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) override {
    LPWSTR text = nullptr;
    // The page posts texts only; anything else is not a request.
    if (args && SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) {
      (void)events->push(PageRequest{common::to_utf8(text)});
      CoTaskMemFree(text);
    }
    return S_OK;
  }
};

// The end of one script's run in the page (WebView2 reports it on the window's thread); the result
// and any failure are ignored.
struct ScriptDone final : Handler<ICoreWebView2ExecuteScriptCompletedHandler> {
  std::function<void()> evaluated;
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT, LPCWSTR) override {
    if (auto run = std::exchange(evaluated, nullptr)) run();
    return S_OK;
  }
};

class Win32WindowHost;

struct NavigationDone final : Handler<ICoreWebView2NavigationCompletedEventHandler> {
  Win32WindowHost* host = nullptr;
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, IUnknown*) override;
};

class Win32WindowHost final : public WindowHost {
 public:
  ~Win32WindowHost() override {
    if (webview_) webview_->Release();
    if (controller_) {
      controller_->Close();
      controller_->Release();
    }
    if (window_) DestroyWindow(window_);
  }

  common::Result<WindowId> create_window(const WindowAttributes& attributes,
                                         std::shared_ptr<WindowEvents> events) override {
    events_ = std::move(events);
    thread_ = GetCurrentThreadId();
    // WebView2 lives in a single-threaded apartment: this thread's.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    auto registered = win_ui::register_class(instance, {.name = kClassName,
                                                        .procedure = &Win32WindowHost::window_proc,
                                                        .background = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1),
                                                        .arrow_cursor = true});
    if (!registered) return std::move(registered).error();

    // The client area in logical pixels, scaled by the screen's DPI factor.
    HDC screen = GetDC(nullptr);
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    constexpr DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    constexpr DWORD ex_style = WS_EX_TOPMOST;
    RECT r{0, 0, MulDiv(attributes.width, dpi, 96), MulDiv(attributes.height, dpi, 96)};
    AdjustWindowRectEx(&r, style, FALSE, ex_style);
    std::wstring title = common::to_wide(attributes.title);
    window_ = CreateWindowExW(attributes.topmost ? ex_style : 0, kClassName, title.c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, this);
    if (!window_) return common::last_windows_error();
    auto* events_ptr = events_.get();
    HWND window = window_;
    events_ptr->set_wake([window] { PostMessageW(window, kWake, 0, 0); });
    return reinterpret_cast<WindowId>(window_);
  }

  void install_input_guard() override { hooks_ = chat::install_input_guard(); }
  void remove_input_guard() override {
    remove_input_guard_hooks(hooks_);
    hooks_ = {};
  }

  common::Status create_webview(const WebViewSettings& settings) override {
    HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
    if (!loader) return common::last_windows_error().context("loading WebView2Loader.dll");
    auto create = reinterpret_cast<CreateEnvironmentWithOptions>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) return common::last_windows_error().context("finding CreateCoreWebView2EnvironmentWithOptions");

    std::wstring folder = settings.user_data_folder ? common::to_wide(*settings.user_data_folder) : std::wstring();
    auto* env_done = new EnvironmentDone;
    HRESULT hr = create(nullptr, settings.user_data_folder ? folder.c_str() : nullptr, nullptr, env_done);
    if (SUCCEEDED(hr)) pump_until([env_done] { return env_done->result != E_PENDING; });
    if (SUCCEEDED(hr)) hr = env_done->result;
    ICoreWebView2Environment* environment = env_done->made;
    env_done->Release();
    if (FAILED(hr) || !environment) return common::Error(hresult_text(hr)).context("creating the WebView2 environment");

    auto* controller_done = new ControllerDone;
    hr = environment->CreateCoreWebView2Controller(window_, controller_done);
    if (SUCCEEDED(hr)) pump_until([controller_done] { return controller_done->result != E_PENDING; });
    if (SUCCEEDED(hr)) hr = controller_done->result;
    controller_ = controller_done->made;
    controller_done->Release();
    environment->Release();
    if (FAILED(hr) || !controller_) return common::Error(hresult_text(hr)).context("creating the WebView2 controller");

    hr = controller_->get_CoreWebView2(&webview_);
    if (FAILED(hr) || !webview_) return common::Error(hresult_text(hr)).context("getting the WebView2 control");
    fit_to_window();

    std::wstring script = common::to_wide(ipc_bootstrap_script());
    webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);
    auto* received = new MessageReceived;
    received->events = events_;
    EventRegistrationToken token{};
    webview_->add_WebMessageReceived(received, &token);
    received->Release();
    auto* navigated = new NavigationDone;
    navigated->host = this;
    webview_->add_NavigationCompleted(navigated, &token);
    navigated->Release();
    std::wstring page = common::to_wide(chat_page_html());
    hr = webview_->NavigateToString(page.c_str());
    if (FAILED(hr)) return common::Error(hresult_text(hr)).context("showing the chat page");
    return common::ok();
  }

  void evaluate(const std::string& script, std::function<void()> evaluated = {}) override {
    // Before the page's document exists a script would run in the empty one it replaces.
    if (!loaded_) {
      held_.push_back({script, std::move(evaluated)});
      return;
    }
    run_script(script, std::move(evaluated));
  }

  void wait_for_events() override { (void)win_ui::pump_message(); }

  void exit_process(int code) override { common::exit_now(code); }

  void page_loaded() {
    if (loaded_) return;
    loaded_ = true;
    auto held = std::move(held_);
    for (auto& [script, evaluated] : held) run_script(script, std::move(evaluated));
  }

 private:
  static void remove_input_guard_hooks(const InputGuardHooks& hooks) { chat::remove_input_guard(hooks); }

  void run_script(const std::string& script, std::function<void()> evaluated) {
    if (!webview_) return;
    std::wstring wide = common::to_wide(script);
    if (!evaluated) {
      webview_->ExecuteScript(wide.c_str(), nullptr);  // the result and any failure are ignored
      return;
    }
    auto* done = new ScriptDone;
    done->evaluated = std::move(evaluated);
    // Refused at once: the page will never run it, and whoever waits is told so now.
    if (FAILED(webview_->ExecuteScript(wide.c_str(), done))) done->Invoke(E_FAIL, nullptr);
    done->Release();
  }

  template <typename Done>
  void pump_until(Done done) {
    while (!done() && win_ui::pump_message()) {
    }
  }

  void fit_to_window() {
    if (!controller_) return;
    RECT r{};
    GetClientRect(window_, &r);
    controller_->put_Bounds(r);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = win_ui::window_data<Win32WindowHost>(hwnd);
    switch (message) {
      case kWake:
        return 0;  // the loop looks at the queue after every message
      case WM_CLOSE:
        if (self && self->events_) (void)self->events_->push(CloseRequest{});
        return 0;
      case WM_SIZE:
        if (self) self->fit_to_window();
        return 0;
      default:
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  HWND window_ = nullptr;
  DWORD thread_ = 0;
  std::shared_ptr<WindowEvents> events_;
  InputGuardHooks hooks_;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* webview_ = nullptr;
  bool loaded_ = false;
  std::vector<std::pair<std::string, std::function<void()>>> held_;
};

HRESULT STDMETHODCALLTYPE NavigationDone::Invoke(ICoreWebView2*, IUnknown*) {
  if (host) host->page_loaded();
  return S_OK;
}

}  // namespace

std::unique_ptr<WindowHost> make_platform_window_host() { return std::make_unique<Win32WindowHost>(); }

}  // namespace chat
