// The service's supervisor: keeps one session worker running in the console session, on the desktop
// that receives input, over small platform seams so every decision is portable and tested.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace service {

inline constexpr std::string_view kLogTarget = "velkarion_connect_agent::service";

// Console session values that name no session a worker can run in.
inline constexpr uint32_t kServicesSession = 0;
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

inline bool attachable(uint32_t session) { return session != kServicesSession && session != kNoConsoleSession; }

struct Target {
  uint32_t session_id = 0;
  std::string desktop;
  bool operator==(const Target&) const = default;
};

// `Target { session_id: 1, desktop: "Winlogon" }`
std::string debug_form(const Target& target);

// Where input goes now.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The console's session id: kNoConsoleSession when none is attached, kServicesSession for the
  // services session.
  virtual uint32_t active_console_session() = 0;
  // The name of the desktop that receives input; nothing when it cannot be read.
  virtual std::optional<std::string> input_desktop_name() = 0;
};

// A started worker. Destroying it closes its handle (never ends the process).
class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;
  // Zero-timeout check: true when the process has ended or the check itself failed.
  virtual bool exited() = 0;
  // Ends the process at once without waiting for it; a failure is ignored.
  virtual void terminate() = 0;
  virtual uint32_t pid() const = 0;
};

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;
  // Starts the worker for `target` (the supervisor logs the start).
  virtual common::Result<std::unique_ptr<WorkerProcess>> start(const Target& target) = 0;
  // Called once a pass: lets the platform collect processes that have ended.
  virtual void collect_ended() {}
};

// The target input has now: none while no attachable session exists; an unreadable desktop counts
// as "Default".
std::optional<Target> current_target(SessionSource& sessions);

// The state the supervision loop keeps from pass to pass.
class Supervisor {
 public:
  Supervisor(SessionSource& sessions, WorkerLauncher& launcher) : sessions_(sessions), launcher_(launcher) {}
  // One pass without its sleep.
  void pass();
  // Terminates a running worker ("stopping the worker") and forgets it.
  void stop_worker();

  bool has_worker() const { return worker_ != nullptr; }
  const std::optional<Target>& worker_target() const { return worker_target_; }
  struct Pending {
    Target target;
    uint32_t passes = 0;
  };
  const std::optional<Pending>& pending() const { return pending_; }

 private:
  void drop_worker(bool terminate);

  SessionSource& sessions_;
  WorkerLauncher& launcher_;
  std::unique_ptr<WorkerProcess> worker_;
  std::optional<Target> worker_target_;
  std::optional<Pending> pending_;
  bool warned_ = false;
};

// Passes until `stop` is seen at the top of one, sleeping between them; then stops the worker.
void supervise(SessionSource& sessions, WorkerLauncher& launcher, const std::atomic<bool>& stop,
               const std::function<void()>& sleep_one_pass);

// What the service reports to the service manager.
struct StatusReport {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  bool operator==(const StatusReport&) const = default;
};

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceRunning = 4;
// Stop | shutdown | session change.
inline constexpr uint32_t kAcceptedControls = 0x85;

StatusReport running_report();
StatusReport stopped_report();

// The service manager as the service main sees it.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Registers the control handler, which sets `stop` when the service is to end. `stop` outlives
  // the service main (it lives as long as the process), so the handler may keep it after a failure.
  virtual common::Status register_control_handler(std::atomic<bool>& stop) = 0;
  virtual common::Status report_status(const StatusReport& report) = 0;
  virtual void sleep_one_pass() = 0;
};

// The service main: register, report running, supervise until stopped, report stopped. Every failure
// ends in ERROR "service stopped with an error".
void run_service(ServiceHost& host, SessionSource& sessions, WorkerLauncher& launcher);

// Control codes and session-change reasons the handler answers.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlSessionChange = 14;
inline constexpr uint32_t kSessionLock = 7;
inline constexpr uint32_t kSessionUnlock = 8;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// The control handler's answer and effect; `session_id` is the notification's session for a
// session change.
uint32_t handle_control(uint32_t control, uint32_t event_type, uint32_t session_id, std::atomic<bool>& stop);

// The input desktop's name from the 256 UTF-16 units the system fills: up to the first NUL (all of
// them when there is none), unpaired surrogates as U+FFFD.
std::string decode_desktop_name(const char16_t* units, size_t count);

}  // namespace service
