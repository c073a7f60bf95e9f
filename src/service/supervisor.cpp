#include "service/supervisor.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/wide.h"

namespace service {

std::string debug_form(const Target& target) {
  std::string quoted;
  for (char c : target.desktop) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("Target {{ session_id: {}, desktop: \"{}\" }}", target.session_id, quoted);
}

std::optional<Target> current_target(SessionSource& sessions) {
  uint32_t session = sessions.active_console_session();
  if (!attachable(session)) return std::nullopt;
  return Target{session, sessions.input_desktop_name().value_or("Default")};
}

void Supervisor::drop_worker(bool terminate) {
  if (terminate) worker_->terminate();
  worker_.reset();
  worker_target_.reset();
}

void Supervisor::pass() {
  std::optional<Target> current = current_target(sessions_);

  // A move counts only once the same new target has been seen in consecutive passes.
  if (worker_ && current && *current != *worker_target_) {
    if (pending_ && pending_->target == *current) {
      ++pending_->passes;
    } else {
      pending_ = Pending{*current, 1};
    }
  } else {
    pending_.reset();
  }

  if (worker_) {
    if (!current) {
      VCA_INFO(kLogTarget, "no attachable session; stopping the worker");
      drop_worker(true);
    } else if (*current != *worker_target_ && pending_ && pending_->passes >= 4) {
      VCA_INFO(kLogTarget, "input moved to another desktop; relaunching the worker there",
               {"from", debug_form(*worker_target_)}, {"to", debug_form(*current)});
      drop_worker(true);
      pending_.reset();
    } else if (worker_->exited()) {
      VCA_WARN(kLogTarget, "worker exited unexpectedly; restarting");
      drop_worker(false);
    }
  }

  launcher_.collect_ended();

  if (!worker_ && current) {
    auto started = launcher_.start(*current);
    if (started) {
      worker_ = std::move(*started);
      worker_target_ = *current;
      warned_ = false;
      VCA_INFO(kLogTarget, "worker started", {"session", current->session_id}, {"desktop", current->desktop},
               {"pid", worker_->pid()});
    } else {
      if (!warned_) VCA_WARN(kLogTarget, "could not start the worker; will retry", {"err", started.error()});
      warned_ = true;
    }
  }
}

void Supervisor::stop_worker() {
  if (!worker_) return;
  VCA_INFO(kLogTarget, "stopping the worker");
  drop_worker(true);
  launcher_.collect_ended();
}

void supervise(SessionSource& sessions, WorkerLauncher& launcher, const std::atomic<bool>& stop,
               const std::function<void()>& sleep_one_pass) {
  Supervisor supervisor(sessions, launcher);
  while (!stop.load()) {
    supervisor.pass();
    sleep_one_pass();
  }
  supervisor.stop_worker();
}

StatusReport running_report() {
  return {.service_type = kServiceWin32OwnProcess, .current_state = kServiceRunning,
          .controls_accepted = kAcceptedControls};
}

StatusReport stopped_report() {
  return {.service_type = kServiceWin32OwnProcess, .current_state = kServiceStopped};
}

namespace {

// The flag the control handler sets. The service manager has no way to unregister a handler, so it
// stays callable after a failed start has ended the service main: the flag lives as long as the process.
std::atomic<bool>& process_stop_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

common::Status serve(ServiceHost& host, SessionSource& sessions, WorkerLauncher& launcher) {
  std::atomic<bool>& stop = process_stop_flag();
  stop.store(false);
  if (auto r = host.register_control_handler(stop); !r)
    return std::move(r.error()).context("registering the service control handler");
  if (auto r = host.report_status(running_report()); !r) return r;
  VCA_INFO(kLogTarget, "service running; supervising session workers");
  auto sleep = [&host] { host.sleep_one_pass(); };
  supervise(sessions, launcher, stop, sleep);
  if (auto r = host.report_status(stopped_report()); !r) return r;
  VCA_INFO(kLogTarget, "service stopped");
  return common::ok();
}

}  // namespace

void run_service(ServiceHost& host, SessionSource& sessions, WorkerLauncher& launcher) {
  if (auto r = serve(host, sessions, launcher); !r)
    VCA_ERROR(kLogTarget, "service stopped with an error", {"err", r.error()});
}

uint32_t handle_control(uint32_t control, uint32_t event_type, uint32_t session_id, std::atomic<bool>& stop) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      stop.exchange(true);
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    case kControlSessionChange:
      if (event_type == kSessionLock) VCA_INFO(kLogTarget, "session locked", {"session_id", session_id});
      if (event_type == kSessionUnlock) VCA_INFO(kLogTarget, "session unlocked", {"session_id", session_id});
      return event_type >= 1 && event_type <= 11 ? kNoError : kErrorCallNotImplemented;
    default:
      return kErrorCallNotImplemented;
  }
}

std::string decode_desktop_name(const char16_t* units, size_t count) {
  std::u16string_view view(units, count);
  if (auto nul = view.find(u'\0'); nul != std::u16string_view::npos) view = view.substr(0, nul);
  return common::utf16_to_utf8(view);
}

}  // namespace service
