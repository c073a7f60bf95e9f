#include "toast/toast.h"

#include "common/thread_name.h"

namespace toast {

std::optional<LabelColours> label_colours(bool toast_has_data, std::intptr_t role) {
  if (!toast_has_data) return std::nullopt;
  switch (role) {
    case kTitleRole:
      return LabelColours{kTitleColour, kBackground, Brush::Background};
    case kAccentRole:
      return LabelColours{kAccent, kAccent, Brush::Accent};
    default:
      return LabelColours{kBodyColour, kBackground, Brush::Background};
  }
}

int toast_x(int screen_width) {
  const int x = screen_width - 376;
  return x > 0 ? x : 0;
}

void toast_thread(std::string title, std::string body) { toast_thread(std::move(title), std::move(body), kToastLifetime); }

void toast_thread(std::string title, std::string body, std::chrono::milliseconds lifetime) {
  common::name_this_thread("velkarion-toast");
  detail::run_toast(title, body, lifetime);
}

}  // namespace toast
