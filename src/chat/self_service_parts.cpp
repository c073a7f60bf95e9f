// The platform's parts of the "Ask AI" window.
#include "chat/requests.h"
#include "chat/self_service_window.h"

namespace chat {

SelfServiceParts system_self_service_parts() {
  SelfServiceParts parts;
  parts.open_repairs = []() -> common::Result<RepairExecutor> {
    return common::Error("the repair executor is not part of this build yet");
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
