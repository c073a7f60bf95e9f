#include "main/modes.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/log.h"
#include "common/process_args.h"
#include "common/runtime.h"
#include "credentials_window/show_id.h"
#include "main/agent.h"
#include "main/ai_diagnose.h"
#include "main/device_reports.h"
#include "main/error_report.h"
#include "main/logging_setup.h"
#include "main/phone_reports.h"
#include "main/selftests.h"
#include "main/serial_report.h"
#include "main/tls_init.h"
#include "service/commands.h"
#include "service/dispatcher.h"
#include "service/log_dir.h"
#include "turn/turn_test.h"
#include "unattended/commands.h"
#include "webrtc/peer_connection.h"

namespace app {
namespace {

}  // namespace

Mode select_mode(const std::vector<std::string>& args) {
  for (const auto& f : kModeFlags)
    if (common::has_arg(args, f.flag)) return f.mode;
  return Mode::Agent;
}

std::string show_id_failure_text(const common::Error& error) {
  return fmt::format("{}\n\nMake sure {} is installed and running, then try again.", error.to_string(),
                     service::kProductTitle);
}

common::Status run_show_id() {
  auto sent = credentials_window::send_show_id_request();
  if (!sent) {
    credentials_window::show_message_box(show_id_failure_text(sent.error()));
    credentials_window::wait_for_message_boxes();
  }
  return common::ok();
}

boost::asio::awaitable<common::Status> run_mode(Mode mode) {
  switch (mode) {
    // Both loop on blocking acquire waits for seconds: they run on the blocking pool.
    case Mode::CaptureTest:
      co_return co_await common::run_blocking([] { return run_capture_test(); });
    case Mode::EncodeTest:
      co_return co_await common::run_blocking([] { return run_encode_test(); });
    case Mode::TurnTest:
      co_return co_await turn::run_turn_test();
    case Mode::ShowId:
      co_return run_show_id();
    // Hashing and the console prompt block: they run on the blocking pool, not on a runtime worker.
    case Mode::SetPassword:
      co_return co_await common::run_blocking([] { return unattended::run_set_password(); });
    case Mode::ClearPassword:
      co_return co_await common::run_blocking([] { return unattended::run_clear_password(); });
    case Mode::Devices:
      co_return co_await list_devices();
    case Mode::DiagnosePc:
      co_return co_await diagnose_pc();
    case Mode::DiagnoseAndroid:
      co_return co_await diagnose_android();
    case Mode::DiagnoseApple:
      co_return co_await diagnose_apple();
    case Mode::DiagnoseSerial:
      co_return co_await diagnose_serial();
    case Mode::AiDiagnose: {
      AiDiagnoseContext context;
      co_return co_await ai_diagnose(context);
    }
    case Mode::Agent:
      co_return co_await run_agent();
    // The service manager's calls block (uninstall polls for seconds): on the blocking pool.
    case Mode::InstallService:
      co_return co_await common::run_blocking([] { return service::install(); });
    case Mode::UninstallService:
      co_return co_await common::run_blocking([] { return service::uninstall(); });
    case Mode::ServiceStatus:
      co_return co_await common::run_blocking([] { return service::print_status(); });
    case Mode::DetectDesktop:
      service::detect_desktop();
      co_return common::ok();
  }
  // Every mode is handled above (the compiler warns of one that is not); only a corrupted value lands here.
  co_return common::make_error("unknown mode");
}

boost::asio::awaitable<common::Status> run() {
  if (common::is_session_worker()) {
    init_file_logging("worker");
  } else {
    init_console_logging();
  }
  co_return co_await run_mode(select_mode(common::process_args()));
}

int main_entry(int argc, char** argv) {
  common::set_process_args(common::command_line_args(argc, argv));
  install_tls_provider();

  common::Status status;
  if (common::has_arg(common::process_args(), "--service")) {
    init_file_logging("service");
    status = service::run_service_dispatcher();
  } else {
    common::Runtime runtime;
    status = runtime.block_on(run());
  }
  // The last peer connection's pipeline may still be torn down on the GStreamer thread, which logs;
  // exiting under it would destroy the log while that thread uses it.
  webrtc::wait_for_gstreamer_loop_end(std::chrono::seconds(5));
  if (status) return 0;
  std::string report = format_error_report(status.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace app
