// The repair catalogue: ten actions behind one interface. Every caller builds the action from a Kind,
// asks it to describe itself, completes the plan, and hands both to the executor, which applies and
// verifies it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "remediate/kind.h"
#include "remediate/plan.h"

namespace remediate {

// One repair. Implementations hold only plain owned data, so an action can be moved to a worker
// thread; each is used by one caller at a time.
class CatalogAction {
 public:
  virtual ~CatalogAction() = default;
  // The dotted catalogue id ("network.flush_dns", ...).
  virtual std::string_view id() const = 0;
  // The plan of the repair; looks at the machine or device but changes nothing.
  virtual common::Result<ActionPlan> describe() = 0;
  // Performs the repair.
  virtual common::Result<void> apply() = 0;
  // Checks the repair after apply: a confirmation text, or what is still wrong.
  virtual common::Result<std::string> verify() = 0;
};

namespace actions {
// The action for the kind, with the kind's fields copied in. For "clear_temp_files" the action keeps
// the temporary folder the system reports now. Never fails.
std::unique_ptr<CatalogAction> build_action(const Kind& kind);
}  // namespace actions

// The precise system clock, injectable so that the 15-minute window can be tested.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// "Note: this machine produced a crash dump within the last 15 minutes. It may still be unstable."
// when a listed crash dump was last written at or after now - 15 min; otherwise nothing.
std::optional<std::string> recent_crash_note();
std::optional<std::string> recent_crash_note(const Clock& now);

// Finishes a plan that describe has just returned: the caution becomes the recent-crash note (describe's
// own is dropped), reboot_required holds only for "windows.system_file_repair", rollback_available
// holds when every touch is a file or registry key (also when there are none).
void complete_plan(const CatalogAction& action, ActionPlan& plan);
void complete_plan(const CatalogAction& action, ActionPlan& plan, const Clock& now);

}  // namespace remediate
