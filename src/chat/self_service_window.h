// The "Ask AI" window: the chat window's page and host, titled "{title} — Ask AI", in which the person
// at the machine talks to the self-service AI. Its thread only pumps the window's events and serves the
// local-input guard; the conversation (backend turns, repairs and their audit log) runs on a worker of
// the window, one request at a time in the order sent, and posts its lines back. A repair's confirmation
// is asked on the window's thread, modal, while the worker waits for the answer.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "ai_selfservice/session.h"
#include "ai_selfservice/turn.h"
#include "chat/chat_window.h"
#include "common/result.h"
#include "remediate/catalog.h"

namespace chat {

// "Velkarion AI Dunmarle — Ask AI"
std::string self_service_window_title();
// "Describe what's wrong and {title} will try to help — …"
std::string self_service_welcome_text();
// "This conversation reached its automated-repair limit for this issue. …"
std::string self_service_limit_line();

// Runs an approved repair with its safeguards; the window's audit log is bound in.
using RepairExecutor = std::function<remediate::Outcome(remediate::CatalogAction&, const remediate::ActionPlan&)>;

// What the conversation needs besides the session and the page.
struct RepairTools {
  std::function<bool(const std::string& caption, const std::string& text)> confirm;
  std::function<std::unique_ptr<remediate::CatalogAction>(const remediate::Kind&)> build;
  std::function<void(const remediate::CatalogAction&, remediate::ActionPlan&)> complete;
  RepairExecutor execute;
};

// The approval dialog's caption and text for a completed plan.
std::string fix_dialog_caption();
std::string fix_dialog_text(const remediate::ActionPlan& plan);

// Plans the proposal, asks the person, runs an approved repair and records what went wrong; returns
// the next message for the AI. The session is locked only around each failure record.
std::string approve_proposed_fix(const ai_selfservice::ActionProposal& proposal, ai_selfservice::SharedSession& shared,
                                 RepairTools& tools, const ChatWindowHandle& page);

// One message the person sent (trimmed, not empty), with the turns and repairs that follow from it; runs
// to its end on the calling thread (the window's worker).
void run_self_service_loop(std::string message, ai_selfservice::SharedSession& shared, RepairTools& tools,
                           const ChatWindowHandle& page);

// What the window builds at its start besides the window itself.
struct SelfServiceParts {
  // The audit log's path and the log opened; the executor bound to it, or the failure.
  std::function<common::Result<RepairExecutor>()> open_repairs;
  std::function<common::Result<ai_selfservice::SelfServiceSession>(const std::string& ticket_id)> make_session;
  std::function<bool(const std::string& caption, const std::string& text)> confirm;  // guarded_confirm
  std::function<void(const std::string& url)> open_url;                             // chat::open_url
  std::function<std::unique_ptr<remediate::CatalogAction>(const remediate::Kind&)> build;
  std::function<void(const remediate::CatalogAction&, remediate::ActionPlan&)> complete;
};
// The platform's: the audit log in the data folder with the executor, the backend, the guarded dialog,
// the browser, the catalogue.
SelfServiceParts system_self_service_parts();

struct SelfServiceStart {
  std::string ticket_id;
  std::promise<common::Status> reply;
};

// The window thread's body over a host. Reports once (unless the thread ends before, as when no
// session can be made), then runs the window until it is closed.
void run_self_service_window_over(WindowHost& host, SelfServiceStart start, SelfServiceParts parts);
// The body of the "velkarion-selfservice-window" thread with the platform's host and parts.
void run_self_service_window(std::string ticket_id, std::promise<common::Status> reply);

// Starts the window thread through `run` and waits without limit for its report; a failure is logged
// as WARN "could not open the self-service AI chat window" {err}.
using SelfServiceThreadBody = std::function<void(SelfServiceStart)>;
void open_self_service_window_with(const std::string& ticket_id, const SelfServiceThreadBody& run);
void open_self_service_window(const std::string& ticket_id);

}  // namespace chat
