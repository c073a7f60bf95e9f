// The share banner: a click-through strip at the top of the primary screen while a viewer is
// connected. Its thread hands back the window handle once; the core closes it with WM_CLOSE.
#pragma once

#include <cstdint>
#include <string>

#include "common/channel.h"

namespace share_banner {

inline constexpr const char* kLogTarget = "velkarion_connect_agent::share_banner";
inline constexpr const char* kWindowClass = "VelkarionShareBanner";
inline constexpr int kBannerWidth = 320;
inline constexpr int kBannerHeight = 34;

// Background RGB(122, 31, 31) behind white text.
struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kBackground{122, 31, 31};
inline constexpr Rgb kTextColour{255, 255, 255};

// A native window handle as a number; 0 is the null handle (no banner to close). On Linux it is the
// banner's X window id.
using WindowHandle = std::uintptr_t;

// Centred at the top: (screen - 320) / 2 rounded toward zero, 0 on a narrower screen.
int banner_x(int screen_width);
// "🔒 <viewer> is viewing your screen"
std::string banner_text(const std::string& viewer_label);

// The body of the thread "velkarion-share-banner": sends exactly one handle (0 when the banner could
// not be shown, after WARN "could not open the share banner") before it runs the banner until it
// is closed.
void banner_thread(std::string viewer_label, common::Sender<WindowHandle> handle_out);

// Posts WM_CLOSE (wParam 0, lParam 0) to a banner; a failure to post is ignored. On Linux it destroys
// the banner with that window id; an unknown or closed one is left alone.
void close_banner(WindowHandle handle);

namespace detail {
// The platform half of banner_thread (the thread is already named).
void run_banner(const std::string& viewer_label, common::Sender<WindowHandle> handle_out);
}  // namespace detail

}  // namespace share_banner
