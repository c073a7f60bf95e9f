#include "share_banner/share_banner.h"

#include <fmt/format.h>

#include "common/thread_name.h"

namespace share_banner {

int banner_x(int screen_width) {
  const int x = (screen_width - kBannerWidth) / 2;
  return x > 0 ? x : 0;
}

std::string banner_text(const std::string& viewer_label) {
  return fmt::format("\xF0\x9F\x94\x92 {} is viewing your screen", viewer_label);
}

void banner_thread(std::string viewer_label, common::Sender<WindowHandle> handle_out) {
  common::name_this_thread("velkarion-share-banner");
  detail::run_banner(viewer_label, std::move(handle_out));
}

}  // namespace share_banner
