/*
 * Supplies the texts and geometry of the credentials window, the clipboard write and the thread
 * that the window runs on. The unattended flag drives both the note's extra line and the window's
 * extra height, so the two must change together.
 */
#include "credentials_window/credentials_window.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "clipboard/message.h"
#include "clipboard/writer.h"
#include "common/log.h"
#include "credentials_window/pipe_server.h"
#include "service/log_dir.h"

namespace credentials_window {

std::string window_title() { return fmt::format("{} — Your Credentials", service::kProductTitle); }

int window_height(bool unattended) { return unattended ? 260 : 220; }

std::string note_text(bool unattended) {
  std::string note = "This password changes every time the program starts.";
  if (unattended)
    note += "\nUnattended access is ON: this machine can also be reached with its permanent password, even when "
            "nobody is here.";
  return note;
}

std::array<Rect, kControlCount> layout(int client_width) {
  const int w = client_width;
  // The value column takes what the fixed columns leave. For a width of 404, v is 220 and Copy
  // starts at 332 and ends at 388, keeping a margin of 16. At 184 or less v stays 0 instead of
  // going negative.
  const int v = w - 184 > 0 ? w - 184 : 0;
  return {{
      {16, 19, 80, 24},            // "Device ID"
      {104, 16, v, 24},            // the device ID
      {v + 112, 16, 56, 24},       // Copy
      {16, 59, 80, 24},            // "Password"
      {104, 56, v, 24},            // the password
      {v + 112, 56, 56, 24},       // Copy
      {16, 104, w - 32, 48},       // the note
      {(w - 90) / 2, 168, 90, 28}  // OK (division rounds toward zero)
  }};
}

void copy_to_clipboard(const std::string& text) {
  clipboard::ClipContent content;
  content.data.assign(text.begin(), text.end());
  content.text = text;
  content.format = clipboard::ClipFormat::Text;
  auto written = clipboard::service::write_clipboard(content);
  if (!written) VCA_WARN(kLogTarget, "could not copy to the clipboard", {"err", written.error()});
}

void spawn_window_thread(ShownCredentials shown) {
  try {
    // The thread gets its own credentials by move and is detached, so it must not depend on
    // anything owned by the caller.
    std::thread(window_thread, std::move(shown)).detach();
  } catch (const std::system_error& e) {
    // Nobody waits for the window; a process that cannot start a thread is not fit to go on.
    VCA_ERROR(kLogTarget, "failed to spawn thread", {"err", e.what()});
    std::abort();
  }
}

}  // namespace credentials_window
