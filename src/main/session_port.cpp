#include "main/session_port.h"

#include "chat/open_chat_window.h"
#include "clipboard/handler.h"
#include "diagnostics/run_command.h"
#include "remediate/service.h"
#include "session/diagnostics_channel.h"
#include "transfer/service.h"

namespace app {
namespace {

boost::asio::awaitable<common::Result<std::string>> run_diagnostics(diagnostics::DiagnosticsCommand command) {
  return diagnostics::run_command(command);
}

void install_diagnostics(const webrtc::DataChannel& channel) { session::install_diagnostics(channel, run_diagnostics); }

// Every channel's service: file transfer, clipboard sharing, diagnostics, the chat window, repairs.
session::ChannelServices shipped_services() {
  session::ChannelServices services;
  services.start_transfer = transfer::service::start;
  services.start_clipboard = clipboard::service::start;
  services.install_diagnostics = install_diagnostics;
  services.open_chat_window = [](const webrtc::DataChannel& channel, std::string viewer_name,
                                 session::EndSessionSender end_session, session::ChatNoticesReceiver notices) {
    // The window's End Session names no session: the core ends whichever is current.
    auto request_end = [end_session = std::move(end_session)] { (void)end_session.send({}); };
    chat::open_chat_window(channel, std::move(viewer_name), std::move(request_end), std::move(notices));
  };
  services.start_remediation = remediate::service::start;
  return services;
}

boost::asio::awaitable<common::Result<std::unique_ptr<PeerSession>>> start_session(SessionStartRequest request) {
  session::StartOptions options;
  options.services = shipped_services();
  auto starting = session::start(std::move(request), std::move(options));
  co_return co_await std::move(starting);
}

}  // namespace

SessionStarter default_session_starter() { return start_session; }

}  // namespace app
