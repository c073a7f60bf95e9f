// The command-line roles and modes. Flags are plain arguments compared exactly; the first mode of
// the fixed table that is present wins, and with none the process runs as the agent.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace app {

enum class Mode {
  CaptureTest,
  EncodeTest,
  TurnTest,
  ShowId,
  SetPassword,
  ClearPassword,
  InstallService,
  UninstallService,
  ServiceStatus,
  DetectDesktop,
  Devices,
  DiagnoseAndroid,
  DiagnoseSerial,
  DiagnosePc,
  DiagnoseApple,
  AiDiagnose,
  Agent,
};

struct ModeFlag {
  std::string_view flag;
  Mode mode;
};

// In the order they are tested.
inline constexpr std::array<ModeFlag, 16> kModeFlags{{
    {"--capture-test", Mode::CaptureTest},
    {"--encode-test", Mode::EncodeTest},
    {"--turn-test", Mode::TurnTest},
    {"--show-id", Mode::ShowId},
    {"--set-password", Mode::SetPassword},
    {"--clear-password", Mode::ClearPassword},
    {"--install-service", Mode::InstallService},
    {"--uninstall-service", Mode::UninstallService},
    {"--service-status", Mode::ServiceStatus},
    {"--detect-desktop", Mode::DetectDesktop},
    {"--devices", Mode::Devices},
    {"--diagnose-android", Mode::DiagnoseAndroid},
    {"--diagnose-serial", Mode::DiagnoseSerial},
    {"--diagnose-pc", Mode::DiagnosePc},
    {"--diagnose-apple", Mode::DiagnoseApple},
    {"--ai-diagnose", Mode::AiDiagnose},
}};

Mode select_mode(const std::vector<std::string>& args);

// Runs one mode to its end; Agent runs the agent.
boost::asio::awaitable<common::Status> run_mode(Mode mode);

// The asynchronous main body: logging set-up, then the chosen mode or the agent.
boost::asio::awaitable<common::Status> run();

// The process entry; returns the exit status.
int main_entry(int argc, char** argv);

// The show-id request mode: always succeeds; failures go to a message box.
common::Status run_show_id();

// The text of the show-id failure box.
std::string show_id_failure_text(const common::Error& error);

}  // namespace app
