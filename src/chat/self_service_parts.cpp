// The platform's parts of the "Ask AI" window.
#include "chat/requests.h"
#include "chat/self_service_window.h"
#include "remediate/audit.h"
#include "remediate/executor.h"

namespace chat {

SelfServiceParts system_self_service_parts() {
  SelfServiceParts parts;
  parts.open_repairs = []() -> common::Result<RepairExecutor> {
    auto path = remediate::audit::audit_log_path();
    if (!path) return std::move(path).error();
    auto log = remediate::audit::AuditLog::open(*path);
    if (!log) return std::move(log).error();
    // The window keeps the log open until it closes; every approved repair writes its line there.
    std::shared_ptr<remediate::audit::AuditLog> audit = std::move(*log);
    return RepairExecutor([audit](remediate::CatalogAction& action, const remediate::ActionPlan& plan) {
      return remediate::execute_with_safeguards(action, plan, *audit);
    });
  };
  parts.make_session = [](const std::string& ticket_id) { return ai_selfservice::make_session(ticket_id); };
  parts.confirm = [](const std::string& caption, const std::string& text) { return guarded_confirm(caption, text); };
  parts.open_url = [](const std::string& url) { open_url(url); };
  parts.build = [](const remediate::Kind& kind) { return remediate::actions::build_action(kind); };
  parts.complete = [](const remediate::CatalogAction& action, remediate::ActionPlan& plan) {
    remediate::complete_plan(action, plan);
  };
  return parts;
}

}  // namespace chat
