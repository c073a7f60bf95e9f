// The banner window is not part of this build yet: the thread reports the null handle at once.
#include "share_banner/share_banner.h"

namespace share_banner {

void banner_thread(std::string, common::Sender<WindowHandle> handle_out) { handle_out.send(0); }

void close_banner(WindowHandle) {}

}  // namespace share_banner
