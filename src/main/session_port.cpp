#include "main/session_port.h"

#include "clipboard/handler.h"
#include "remediate/service.h"
#include "transfer/service.h"

namespace app {
namespace {

// The services that exist in this build; the others keep the stand-ins of session::unavailable_services.
session::ChannelServices shipped_services() {
  session::ChannelServices services = session::unavailable_services();
  services.start_transfer = transfer::service::start;
  services.start_clipboard = clipboard::service::start;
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
