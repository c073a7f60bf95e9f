// The credentials window: the device ID and the per-launch password with a Copy button each, a note
// on the password and OK. Its texts, sizes and layout are decided here; the window itself is built by
// the platform file on a thread of its own.
#pragma once

#include <array>
#include <string>

#include "credentials_window/shown_credentials.h"

namespace credentials_window {

inline constexpr const char* kWindowClass = "VelkarionCredentialsWindow";
inline constexpr int kWindowWidth = 420;

// Control identifiers of the buttons (the labels have none).
inline constexpr int kCopyDeviceIdButton = 3001;
inline constexpr int kCopyPasswordButton = 3002;
inline constexpr int kOkButton = 3003;

// The eight controls, in the order they are created.
enum class Control { DeviceIdCaption, DeviceId, CopyDeviceId, PasswordCaption, Password, CopyPassword, Note, Ok };
inline constexpr std::size_t kControlCount = 8;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// "<product title> — Your Credentials"
std::string window_title();
// 260 with unattended access (the note has a second line), 220 otherwise.
int window_height(bool unattended);
std::string note_text(bool unattended);

// Where each control goes for a client area `client_width` wide, indexed by Control. The window does
// not lay itself out again when resized.
std::array<Rect, kControlCount> layout(int client_width);

// Puts `text` on the clipboard; a failure is logged as WARN and changes nothing.
void copy_to_clipboard(const std::string& text);

// Builds and runs the window for one copy until it is closed (OK, the close box). A window that
// cannot be built is logged as WARN "could not open the credentials window" and ends the thread.
void window_thread(ShownCredentials shown);

}  // namespace credentials_window
