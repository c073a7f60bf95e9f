#include "main/announce.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/log_text.h"
#include "common/process_args.h"

namespace app {
namespace {

size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string padded(const std::string& value) {
  size_t len = utf8_length(value);
  return len >= 24 ? value : value + std::string(24 - len, ' ');
}

}  // namespace

std::string device_id_display_form(const std::string& id) {
  if (id.size() != 9) return id;
  return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3);
}

std::string online_box(const std::string& display_id, const std::string& password, bool unattended) {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "\u2500";
  std::string out = "\n";
  out += "  \u250c" + line + "\u2510\n";
  // The ID comes from the server: escaped as log text is, so it cannot drive the terminal or break the box.
  std::string shown_id;
  common::append_for_log_line(shown_id, display_id);
  out += "  \u2502  Device ID     " + padded(shown_id) + "\u2502\n";
  out += "  \u2502  Password      " + padded(password) + "\u2502\n";
  out += "  \u2514" + line + "\u2518\n";
  if (unattended) {
    out += "  Unattended access is ON \u2014 this machine can be reached with its\n";
    out += "  permanent password even when nobody is here.\n";
  } else {
    out += "  Unattended access is off. Run --set-password to enable it.\n";
  }
  out += "  Waiting for a connection. Ctrl-C to stop.\n";
  out += "\n";
  return out;
}

void announce_online(AgentState& state, const std::string& device_id) {
  std::string display = device_id_display_form(device_id);
  // Read from the held copy, which follows the file: the person is told what admits now.
  const auto in_force = state.credentials->current();
  const bool unattended = in_force && in_force->unattended_hash.has_value();
  std::string box = online_box(display, state.session_password, unattended);
  std::fwrite(box.data(), 1, box.size(), state.console);
  std::fflush(state.console);

  credentials_window::ShownCredentials shown{display, state.session_password, unattended};
  {
    auto guard = state.shown->lock();
    if (!guard.poisoned()) *guard = shown;
  }
  if (!state.credentials_window_opened && common::is_session_worker()) {
    credentials_window::spawn_window_thread(shown);
    state.credentials_window_opened = true;
  }
  VCA_INFO(kTarget, "online", {"device", device_id});
}

}  // namespace app
