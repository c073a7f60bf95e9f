// The disclosure toast: a short-lived topmost notice that a viewer has connected.
#pragma once

#include <string>

namespace toast {

inline constexpr const char* kToastTitle = "Remote Support Connected";

// The body of the thread "velkarion-toast"; shows the notice and returns when it has closed.
void toast_thread(std::string title, std::string body);

}  // namespace toast
