// The agent-mode state, owned by the run loop and lent one call at a time to the message dispatch,
// admission and the online announcement.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/credentials.h"
#include "config/settings.h"
#include "credentials_window/shown_credentials.h"
#include "main/session_port.h"
#include "share_banner/share_banner.h"

namespace app {

inline constexpr const char* kAgentVersion = "0.1.0";
inline constexpr const char* kTarget = "velkarion_connect_agent";
inline constexpr const char* kSessionTarget = "velkarion_connect_agent::session";

struct AgentState {
  config::Settings settings;
  std::filesystem::path credentials_path;
  std::string session_password;
  std::optional<config::Credentials> credentials;
  // The unattended hash of rejected credentials, carried to the record the next "registered" makes.
  std::optional<std::string> set_aside_unattended_hash;
  std::optional<std::string> admitted_session_id;
  std::unique_ptr<PeerSession> session;
  std::optional<share_banner::WindowHandle> banner;
  std::optional<std::string> pending_ticket;
  credentials_window::SharedShownCredentials shown = credentials_window::make_shared_shown_credentials();
  EndSessionSender end_session;
  bool credentials_window_opened = false;

  SessionStarter start_session = default_session_starter();
  // Where the online announcement prints its box.
  std::FILE* console = stdout;
};

}  // namespace app
