// The capture thread's name, set from the thread itself. Kept apart from capture_thread.h so the
// Windows implementation includes no Asio headers after <windows.h>.
#pragma once

#include <string_view>

namespace session {

// The OS thread name. Linux keeps at most 15 bytes of a thread name, so there it reads
// "velkarion-captu".
inline constexpr std::string_view kCaptureThreadName = "velkarion-capture";

namespace detail {
// Gives the calling thread kCaptureThreadName (best effort: a refusal changes nothing else).
void name_capture_thread();
}  // namespace detail

}  // namespace session
