// The desktop notices as the person at the machine meets them, on a private Xvfb: the disclosure
// toast, the share banner, the credentials window and the information boxes, each run on its own
// thread as the agent runs it and read back from inside wine.
#include "wine/desktop.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/channel.h"
#include "common/wide.h"
#include "credentials_window/credentials_window.h"
#include "credentials_window/show_id.h"
#include "service/log_dir.h"
#include "share_banner/share_banner.h"
#include "toast/toast.h"

namespace wine_tests {

namespace {

int width(const RECT& r) { return r.right - r.left; }
int height(const RECT& r) { return r.bottom - r.top; }

std::wstring product_title() { return common::to_wide(service::kProductTitle); }

// The texts of a window's `count` children, once its thread has made them all.
std::vector<std::wstring> child_texts(HWND window, std::size_t count) {
  std::vector<std::wstring> texts;
  for (HWND child : wait_for_children(window, count)) texts.push_back(window_text(child));
  return texts;
}

// The clipboard's Unicode text, or "<none>" (another thread may hold it open for a moment).
std::wstring clipboard_text() {
  // A busy clipboard is tried 100 times, 20 ms apart, so the wait is about two seconds before
  // giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (OpenClipboard(nullptr)) {
      // This value stays when the clipboard opens but holds no Unicode text, which keeps that case
      // apart from "<clipboard busy>".
      std::wstring text = L"<none>";
      // The handle still belongs to the clipboard: the text is copied out before the unlock and
      // the close, and the handle is not freed here.
      if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* units = static_cast<const wchar_t*>(GlobalLock(data))) {
          text = units;
          GlobalUnlock(data);
        }
      }
      CloseClipboard();
      return text;
    }
    Sleep(20);
  }
  return L"<clipboard busy>";
}

// A plain window of the test under the banner's strip, counting the left clicks it is given.
struct ClickTarget {
  // Both fields are static because a window procedure is a plain callback with no object behind
  // it. They outlive a single test, so a test that counts clicks has to zero the counter first.
  static inline int clicks = 0;
  static inline POINT last{};
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_LBUTTONDOWN) {
      ++clicks;
      // The low word holds x and the high word y, relative to the client area. Going through short
      // keeps the sign of a negative coordinate.
      last = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }
};

// Turns a pixel into the absolute scale of SendInput, where 0 to 65535 spans the whole virtual
// desktop. Dividing by the size less one puts the last pixel exactly on 65535: at a width of 1024,
// x = 1023 gives 65535 and x = 512 gives 32800 after rounding. The pixel is counted from the
// virtual desktop's top left corner.
void send_mouse(DWORD flags, int x, int y) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
  in.mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1);
  in.mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1);
  // A fatal check needs a function returning void, and it leaves only this helper: the calling
  // test goes on.
  ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}

// The banner's thread, as the agent starts it, with the handle it sends back.
struct RunningBanner {
  explicit RunningBanner(const std::string& viewer) {
    auto [tx, rx] = common::make_channel<share_banner::WindowHandle>();
    receiver = std::move(rx);
    // The sender and the name are captured by value, since the constructor's locals are gone while
    // the banner is still running.
    thread = std::make_unique<WatchedThread>([tx, viewer] { share_banner::banner_thread(viewer, tx); });
    // After ten seconds without a handle this stays empty, so a test must check it before
    // dereferencing it.
    sent = receiver.receive_for(std::chrono::seconds(10));
  }
  // Members are destroyed in reverse order, so the receiver outlives the thread object declared
  // after it.
  common::Receiver<share_banner::WindowHandle> receiver;
  std::unique_ptr<WatchedThread> thread;
  std::optional<share_banner::WindowHandle> sent;
};

}  // namespace

TEST(Notices, ToastSitsTopRightWithItsTextsAndColoursAndClosesItselfAfterItsLifetime) {
  constexpr auto kLifetime = 1500ms;
  const std::string body = "Ana is now connected to this device.";
  // Taken before the thread starts, so the time measured at the end can't come out shorter than
  // the toast's real life.
  const auto started = std::chrono::steady_clock::now();
  // The variable does not hide the namespace of the same name, because the lookup of a name before
  // "::" ignores variables. The body is captured by reference and must therefore be declared
  // before the thread.
  WatchedThread toast([&] { toast::toast_thread(toast::kToastTitle, body, kLifetime); });
  HWND window = wait_for_window(L"VelkarionToast");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_until_serving(window));

  const RECT r = window_rect(window);
  EXPECT_EQ(r.left, toast::toast_x(GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(r.top, 16);
  EXPECT_EQ(width(r), 360);
  EXPECT_EQ(height(r), 108);
  const auto ex_style = GetWindowLongPtrW(window, GWL_EXSTYLE);
  // Masking with both bits and comparing with both demands that each is set, while other extended
  // styles are ignored.
  EXPECT_EQ(ex_style & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW), WS_EX_TOPMOST | WS_EX_TOOLWINDOW);
  // The popup bit must be set and both bits of WS_CAPTION clear, so a title bar fails the check.
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & (WS_POPUP | WS_CAPTION), WS_POPUP);

  const auto texts = child_texts(window, 3);
  // A multiset compares the texts without regard to the order of the children, yet still counts
  // duplicates. The empty string stands for the one child without text.
  EXPECT_EQ(std::multiset<std::wstring>(texts.begin(), texts.end()),
            (std::multiset<std::wstring>{L"", L"Remote Support Connected", common::to_wide(body)}));

  // The accent strip, the toast's own background left of the labels, and the title label's
  // background right of its text (a label left to the system's colours would be grey there).
  EXPECT_EQ(wait_for_pixel(window, 1, 54, RGB(47, 129, 247)), RGB(47, 129, 247));
  EXPECT_EQ(wait_for_pixel(window, 12, 54, RGB(22, 27, 34)), RGB(22, 27, 34));
  EXPECT_EQ(wait_for_pixel(window, 342, 18, RGB(22, 27, 34)), RGB(22, 27, 34));

  // The limit is 6.5 seconds in all, the lifetime plus slack for a slow machine; the next check
  // gives the lower bound, so closing too early fails as well.
  ASSERT_TRUE(toast.ended_within(kLifetime + 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLifetime);
  EXPECT_FALSE(IsWindow(window));
}

TEST(Notices, ToastIsDestroyedByWmClose) {
  // Five minutes is far beyond the five seconds waited below, so an end within that wait can't
  // come from the lifetime running out.
  WatchedThread toast([] { toast::toast_thread(toast::kToastTitle, "body", std::chrono::minutes(5)); });
  HWND window = wait_for_window(L"VelkarionToast");
  ASSERT_NE(window, nullptr);
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(toast.ended_within(5s));
  EXPECT_FALSE(IsWindow(window));
}

TEST(Notices, BannerSendsItsHandleSitsTopCentreAndEndsOnWmClose) {
  RunningBanner banner("Ana");
  ASSERT_TRUE(banner.sent.has_value());
  HWND window = wait_for_window(L"VelkarionShareBanner");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(reinterpret_cast<HWND>(*banner.sent), window);

  const RECT r = window_rect(window);
  // On a screen 1024 wide this is (1024 - 320) / 2 = 352, which leaves equal margins on both
  // sides.
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 320) / 2);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(width(r), 320);
  EXPECT_EQ(height(r), 34);
  EXPECT_EQ(child_texts(window, 1), std::vector<std::wstring>{L"\U0001F512 Ana is viewing your screen"});
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST);
  EXPECT_EQ(wait_for_pixel(window, 3, 3, RGB(122, 31, 31)), RGB(122, 31, 31));
  // Layered so that clicks pass through it, and fully opaque.
  BYTE alpha = 0;
  // Receives the flags telling which layered attributes are in force. The alpha value counts only
  // with LWA_ALPHA set, so both are checked.
  DWORD layered = 0;
  EXPECT_TRUE(GetLayeredWindowAttributes(window, nullptr, &alpha, &layered));
  EXPECT_EQ(alpha, 255);
  EXPECT_EQ(layered & LWA_ALPHA, DWORD(LWA_ALPHA));

  share_banner::close_banner(*banner.sent);
  EXPECT_TRUE(banner.thread->ended_within(5s));
  EXPECT_FALSE(IsWindow(window));
  share_banner::close_banner(*banner.sent);  // a second close of the dead handle does nothing
}

TEST(Notices, AClickOnTheBannerReachesTheWindowBeneathIt) {
  const int screen = GetSystemMetrics(SM_CXSCREEN);
  // As wide as the screen and 200 high from the top, it lies under the whole 34 pixel strip of the
  // banner wherever that is centred.
  HWND beneath = open_test_window(L"VcaClickTarget", ClickTarget::procedure, 0, 0, screen, 200);
  ASSERT_NE(beneath, nullptr);
  // The condition is never true, so this handles the new window's messages for the full 200 ms
  // before the banner opens.
  pump_until([] { return false; }, 200ms);

  RunningBanner banner("Ana");
  ASSERT_TRUE(banner.sent.has_value());
  HWND window = reinterpret_cast<HWND>(*banner.sent);
  ASSERT_TRUE(IsWindow(window));
  // The click must not be sent before the banner is really on the screen, or it would reach the
  // window beneath without proving anything.
  EXPECT_EQ(wait_for_pixel(window, 3, 3, RGB(122, 31, 31)), RGB(122, 31, 31));

  const RECT r = window_rect(window);
  const POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  // Zeroed only now, so that a click from before the banner was up is not counted.
  ClickTarget::clicks = 0;
  // The move comes first, so the pointer already rests over the banner when the button goes down.
  send_mouse(MOUSEEVENTF_MOVE, centre.x, centre.y);
  send_mouse(MOUSEEVENTF_LEFTDOWN, centre.x, centre.y);
  send_mouse(MOUSEEVENTF_LEFTUP, centre.x, centre.y);
  // The window beneath belongs to this thread, so its click message is handled only while this
  // thread pumps messages.
  EXPECT_TRUE(pump_until([] { return ClickTarget::clicks > 0; }, 5s)) << "the banner took the click";
  // Client and screen coordinates can be compared directly because the window beneath starts at 0,
  // 0.
  EXPECT_EQ(ClickTarget::last.x, centre.x);
  EXPECT_EQ(ClickTarget::last.y, centre.y);
  EXPECT_TRUE(IsWindow(window)) << "the click closed the banner";

  share_banner::close_banner(*banner.sent);
  EXPECT_TRUE(banner.thread->ended_within(5s));
  // A window can be destroyed only by the thread that created it, which is this one.
  DestroyWindow(beneath);
}

TEST(Notices, CredentialsWindowShowsItsControlsCopiesAndCloses) {
  struct Case {
    bool unattended;
    int height;
    bool close_with_ok;  // else WM_CLOSE, as the close box sends it
  };
  // The two cases cover both window heights and both ways of closing; the unattended note makes
  // the window 40 pixels taller.
  const Case cases[] = {{false, 220, true}, {true, 260, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unattended ? "unattended" : "attended");
    const credentials_window::ShownCredentials shown{"123 456 789", "pw-4711", c.unattended};
    WatchedThread thread([shown] { credentials_window::window_thread(shown); });
    HWND window = wait_for_window(L"VelkarionCredentialsWindow");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until_serving(window));

    EXPECT_EQ(window_text(window), product_title() + L" \u2014 Your Credentials");
    const RECT r = window_rect(window);
    EXPECT_EQ(width(r), 420);
    EXPECT_EQ(height(r), c.height);
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST);

    RECT client{};
    GetClientRect(window, &client);
    // The layout works from the client width, which leaves out the window's frame; a client
    // rectangle starts at 0, so its right edge is that width.
    const auto places = credentials_window::layout(client.right);
    std::wstring note = L"This password changes every time the program starts.";
    if (c.unattended)
      note += L"\nUnattended access is ON: this machine can also be reached with its permanent password, even when "
              L"nobody is here.";
    using credentials_window::Control;
    struct Expected {
      Control control;
      const wchar_t* window_class;
      std::wstring text;
      // Zero means that the identifier is not compared.
      int id;
    };
    const Expected expected[] = {
        {Control::DeviceIdCaption, L"Static", L"Device ID", 0}, {Control::DeviceId, L"Static", L"123 456 789", 0},
        {Control::CopyDeviceId, L"Button", L"Copy", 3001},      {Control::PasswordCaption, L"Static", L"Password", 0},
        {Control::Password, L"Static", L"pw-4711", 0},          {Control::CopyPassword, L"Button", L"Copy", 3002},
        {Control::Note, L"Static", note, 0},                    {Control::Ok, L"Button", L"OK", 3003},
    };
    const auto children = wait_for_children(window, std::size(expected));
    EXPECT_EQ(children.size(), std::size(expected));
    // Each control is found by class, text and, where given, identifier. The two "Copy" buttons
    // differ only in their identifiers, 3001 and 3002, so without them one button could be taken
    // for the other.
    for (const Expected& e : expected) {
      HWND found = nullptr;
      for (HWND child : children)
        if (_wcsicmp(class_name(child).c_str(), e.window_class) == 0 && window_text(child) == e.text &&
            (e.id == 0 || GetDlgCtrlID(child) == e.id))
          found = child;
      SCOPED_TRACE(common::to_utf8(e.text));
      ASSERT_NE(found, nullptr);
      const RECT placed = window_rect(found);
      // The control's enum value is the index into the layout, so the order of the enum and that
      // of the layout have to agree.
      const auto& want = places[static_cast<std::size_t>(e.control)];
      EXPECT_EQ((credentials_window::Rect{placed.left, placed.top, width(placed), height(placed)}), want);
    }

    // Sent, not posted: the call returns once the click has been handled, so the clipboard is read
    // after the copy and not during it.
    SendMessageW(GetDlgItem(window, 3001), BM_CLICK, 0, 0);
    EXPECT_EQ(clipboard_text(), L"123 456 789");
    SendMessageW(GetDlgItem(window, 3002), BM_CLICK, 0, 0);
    EXPECT_EQ(clipboard_text(), L"pw-4711");

    if (c.close_with_ok)
      PostMessageW(GetDlgItem(window, 3003), BM_CLICK, 0, 0);
    else
      PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(thread.ended_within(5s));
    EXPECT_FALSE(IsWindow(window));
  }
}

TEST(Notices, MessageBoxesShowTheirTextAndTheWaitEndsWhenTheLastIsDismissed) {
  // Neither call may wait for its box to be dismissed, as nothing would then close the first one
  // and the test would hang here.
  credentials_window::show_message_box("first box");
  credentials_window::show_message_box("second box");
  const std::wstring caption = product_title();
  // "#32770" is the system's class for every dialog, so the caption is what narrows the search to
  // these boxes.
  const auto boxes = wait_for_windows(L"#32770", 2, 10s, caption.c_str());
  ASSERT_EQ(boxes.size(), 2u);
  // The boxes may be found in either order, so their texts are compared as a set.
  std::set<std::wstring> texts;
  // 0xFFFF is the identifier of a message box's text label, -1 cut to 16 bits.
  for (HWND box : boxes) texts.insert(window_text(GetDlgItem(box, 0xFFFF)));
  EXPECT_EQ(texts, (std::set<std::wstring>{L"first box", L"second box"}));

  WatchedThread waiter([] { credentials_window::wait_for_message_boxes(); });
  // With both boxes open the waiter must still be blocked; this also gives it time to start
  // waiting before the first box goes.
  EXPECT_FALSE(waiter.ended_within(300ms));
  // The same command that pressing the OK button sends to the dialog.
  PostMessageW(boxes[0], WM_COMMAND, IDOK, 0);
  EXPECT_FALSE(waiter.ended_within(500ms)) << "the wait ended while a box was still open";
  PostMessageW(boxes[1], WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(waiter.ended_within(5s));
}

}  // namespace wine_tests
