// The agent-mode state, owned by the run loop and lent one call at a time to the message dispatch,
// admission and the online announcement.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/held_credentials.h"
#include "config/settings.h"
#include "credentials_window/shown_credentials.h"
#include "main/password_lockout.h"
#include "main/session_port.h"
#include "share_banner/share_banner.h"
#include "unattended/password.h"

namespace app {

inline constexpr const char* kAgentVersion = "0.1.0";
inline constexpr const char* kTarget = "velkarion_connect_agent";
inline constexpr const char* kSessionTarget = "velkarion_connect_agent::session";

using AgentClock = std::function<std::chrono::steady_clock::time_point()>;
// Checks an offered password against a stored unattended hash (one Argon2 computation).
using UnattendedVerifier = std::function<bool(std::string_view password, std::string_view stored_hash)>;

struct AgentState {
  config::Settings settings;
  std::string session_password;
  // The credentials in force, loaded at start (none on a first launch or after the server rejected
  // them); shared with the ticket link and the sessions, which change them from other threads.
  config::SharedHeldCredentials credentials;
  // The unattended hash of rejected credentials, carried to the record the next "registered" makes.
  std::optional<std::string> set_aside_unattended_hash;
  std::optional<std::string> admitted_session_id;
  std::unique_ptr<PeerSession> session;
  std::optional<share_banner::WindowHandle> banner;
  std::optional<std::string> pending_ticket;
  credentials_window::SharedShownCredentials shown = credentials_window::make_shared_shown_credentials();
  EndSessionSender end_session;
  bool credentials_window_opened = false;

  PasswordLockout password_lockout;

  SessionStarter start_session = default_session_starter();
  // The run loop's clock; tests pass a fake one.
  AgentClock now = [] { return std::chrono::steady_clock::now(); };
  UnattendedVerifier verify_unattended = unattended::verify_password;
  // Where the online announcement prints its box.
  std::FILE* console = stdout;
};

}  // namespace app
