// The share banner: a click-through strip at the top of the primary screen while a viewer is
// connected. Its thread hands back the window handle once; the core closes it with WM_CLOSE.
#pragma once

#include <cstdint>
#include <string>

#include "common/channel.h"

namespace share_banner {

// A native window handle as a number; 0 is the null handle (no banner to close).
using WindowHandle = std::uintptr_t;

// The body of the thread "velkarion-share-banner": sends exactly one handle (0 when the banner could
// not be shown) before it runs the banner's message loop.
void banner_thread(std::string viewer_label, common::Sender<WindowHandle> handle_out);

// Posts WM_CLOSE (wParam 0, lParam 0) to a banner; a failure to post is ignored.
void close_banner(WindowHandle handle);

}  // namespace share_banner
