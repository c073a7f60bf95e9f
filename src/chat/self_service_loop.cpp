// The conversation of the "Ask AI" window: turns with the session locked, replies and failures shown
// in the page, proposed repairs planned, confirmed and run, and their outcome sent back to the AI.
#include <fmt/format.h>

#include "chat/self_service_window.h"
#include "service/log_dir.h"

namespace chat {

namespace {

using ai_selfservice::SharedSession;
using ai_selfservice::StopReason;

void show_chat(const ChatWindowHandle& page, std::string text) { page.deliver(ChatLine{std::move(text)}); }
void show_system(const ChatWindowHandle& page, std::string text) {
  page.deliver(SystemLine{"computer", std::move(text)});
}

// Locks the session itself, so it must be called after the turn's lock is released. Every ending
// of a proposal comes here: unplannable, declined, failed and also completed, told apart only by
// the flag.
void record_failure(SharedSession& shared, const ai_selfservice::ActionProposal& proposal, bool succeeded) {
  std::lock_guard lock(shared.lock);
  ai_selfservice::record_failed_fix(shared.session, proposal, succeeded);
}

}  // namespace

std::string self_service_limit_line() {
  return "This conversation reached its automated-repair limit for this issue. Please reach out to support "
         "directly so a technician can take it from here — continuing to type here won't reopen automated fixes.";
}

std::string fix_dialog_caption() { return std::string(service::kProductTitle) + " — Apply this fix?"; }

// The restart note carries its own leading space, so the line ends "risk. May require a restart."
// with it and "risk." without it.
std::string fix_dialog_text(const remediate::ActionPlan& plan) {
  return fmt::format("{} wants to do this on your computer:\n\n    {}\n\n{}\n\n{} risk.{}\n\nAllow this?",
                     service::kProductTitle, plan.title, plan.description, remediate::risk_display(plan.risk),
                     plan.reboot_required ? " May require a restart." : "");
}

std::string approve_proposed_fix(const ai_selfservice::ActionProposal& proposal, SharedSession& shared,
                                 RepairTools& tools, const ChatWindowHandle& page) {
  std::unique_ptr<remediate::CatalogAction> action;
  std::optional<common::Error> unplannable;
  // A placeholder nobody sees: either describe() replaces it, or the error of proposal_kind is the
  // one reported.
  common::Result<remediate::ActionPlan> plan = common::Error("not planned");
  auto kind = ai_selfservice::proposal_kind(proposal);
  if (!kind) {
    unplannable = kind.error();
  } else {
    action = tools.build(*kind);
    plan = action->describe();
    if (!plan) unplannable = plan.error();
  }
  if (unplannable) {
    const std::string& e = unplannable->message();
    show_system(page, "The AI proposed something that couldn't be planned: " + e);
    record_failure(shared, proposal, false);
    return "The fix could not be planned: " + e;
  }
  // Must come before the dialog: this may change the plan, and the person has to approve the same
  // plan that is then executed.
  tools.complete(*action, *plan);
  if (tools.confirm(fix_dialog_caption(), fix_dialog_text(*plan))) {
    remediate::Outcome outcome = tools.execute(*action, *plan);
    show_system(page, (outcome.succeeded ? "Fix completed: " : "Fix did not complete: ") + outcome.detail);
    record_failure(shared, proposal, outcome.succeeded);
    return (outcome.succeeded ? "The fix completed: " : "The fix did not complete: ") + outcome.detail;
  }
  show_system(page, "Declined at this machine: " + plan->title);
  // A refusal is recorded just like a repair that failed.
  record_failure(shared, proposal, false);
  return "The fix was declined by the person at this computer.";
}

// Each pass sends one message. A proposal's outcome becomes the next message, so one "send" can
// lead through several repairs before the AI asks something, has nothing to do, or a turn fails.
void run_self_service_loop(std::string message, SharedSession& shared, RepairTools& tools,
                           const ChatWindowHandle& page) {
  for (;;) {
    common::Result<ai_selfservice::TurnResult> turn = common::Error("no turn");
    bool closed = false;
    {
      // Held across the whole turn, its request included.
      std::lock_guard lock(shared.lock);
      auto& session = shared.session;
      // A conversation the AI finished, or one stopped without a reason, starts afresh with this
      // message. With another reason, such as ClosedByPerson, it stays closed.
      if (session.stopped && (!session.stop_reason || *session.stop_reason == StopReason::AiDone)) {
        session.reset();
        turn = ai_selfservice::take_turn(session, message);
      } else if (session.stopped) {
        // Only noted here, so that the page is written to after the lock is released.
        closed = true;
      } else if (session.turns > 11) {
        // With turns at 11 another turn is still taken; at 12 it is refused. The message that
        // meets the limit gets the "AI unavailable" line, and later ones get the limit line
        // through the closed branch.
        session.stopped = true;
        session.stop_reason = StopReason::TurnLimit;
        turn = common::Error("reached the 12-turn limit for this issue");
      } else {
        turn = ai_selfservice::take_turn(session, message);
      }
    }
    if (closed) {
      show_chat(page, self_service_limit_line());
      return;
    }
    if (!turn) {
      show_chat(page, "(AI unavailable: " + turn.error().message() + ")");
      return;
    }
    // Shown before the action is looked at, so the AI's explanation is delivered ahead of the
    // approval dialog.
    show_chat(page, turn->reply);
    // Any other type counts as a proposal; one without a known kind is reported back to the AI as
    // unplannable.
    if (turn->action.type == "ask_user" || turn->action.type == "none") return;
    message = approve_proposed_fix(turn->action, shared, tools, page);
  }
}

}  // namespace chat
