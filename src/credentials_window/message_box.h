// The platform half of the information box: shows one box and returns when it was dismissed.
#pragma once

#include <string>

namespace credentials_window::detail {

// Blocking: a topmost information box with `text`, captioned with the product title.
void run_message_box(const std::string& text);

}  // namespace credentials_window::detail
