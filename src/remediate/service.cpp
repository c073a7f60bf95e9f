/*
 * Decodes the channel's messages and carries a repair from request to outcome. A request is
 * planned, counted and put in the pending table under its id before its proposal is sent; an
 * approval takes the entry out again and runs it on the blocking pool, and a denial drops it. The
 * messages meet only through the table in State, whose mutex is released before a reply is sent or
 * a repair is awaited. open_service comes first, since it makes the State that handle_message is
 * given.
 */
#include "remediate/service.h"

#include <exception>

#include <fmt/format.h>

#include "common/log.h"
#include "common/log_text.h"
#include "common/runtime.h"
#include "common/text.h"
#include "remediate/executor.h"

namespace remediate::service {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "velkarion_connect_agent::remediate::service";
constexpr size_t kProposedTouches = 20;

// The repair task's job, a named callable (see common/runtime.h on coroutine lambdas).
struct RepairJob {
  std::unique_ptr<CatalogAction> action;
  ActionPlan plan;
  std::shared_ptr<audit::AuditLog> audit;
  // Moves its members out, so a job can run once; the unique_ptr also makes it movable but not
  // copyable.
  Outcome operator()() { return run_repair_blocking(std::move(action), std::move(plan), std::move(audit)); }
};

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// Turns an exception from the job into a failed Outcome, so that handle_approve still has a result
// to report. A job that throws std::runtime_error("disk full") gives the detail "the repair task
// panicked: disk full".
asio::awaitable<Outcome> run_repair(RepairJob job) {
  std::exception_ptr failure;
  try {
    co_return co_await common::run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Outcome{false, fmt::format("the repair task panicked: {}", failure_text(failure)), {}, std::nullopt};
}

// What a repair's keeping costs beside its texts: the action, the plan's own members and the table's
// node (about 1 KB in all for an ordinary repair, measured through the agent).
constexpr std::size_t kPendingRepairBookkeeping = 1'024;

// What a pending repair counts against the bound: the request it came from (the action keeps its
// kind), its plan, measured as the proposal that shows it, and its bookkeeping.
std::uint64_t pending_cost(std::size_t request_bytes, std::size_t proposal_bytes) {
  // A request of 200 bytes with a proposal of 800 passes 200 + 800 + 1,024 = 2,024 bytes to
  // held_cost.
  return webrtc::held_cost(request_bytes + proposal_bytes + kPendingRepairBookkeeping);
}

void handle_request(const State& state, RepairRequest request, std::size_t request_bytes) {
  std::unique_ptr<CatalogAction> action = state.build_action(request.kind);
  auto described = action->describe();
  if (!described) {
    const std::string reason = described.error().message();
    VCA_WARN(kTarget, "a repair could not be planned", {"id", request.id}, {"err", reason});
    service::send_reply(state.channel, Refused{request.id, reason});
    return;
  }
  ActionPlan plan = std::move(*described);
  complete_plan(*action, plan);
  // Built while the plan is still here, because the plan moves into the table below. The same text
  // is measured for the bound and then sent.
  const std::string proposal = reply_text(Propose{request.id, proposal_copy(plan)});
  webrtc::HeldBytes held;
  if (state.hold) {
    held = state.hold(pending_cost(request_bytes, proposal.size()));
    // The bound was met: the channel's overrun ends the session, and nothing of this request stays.
    if (!held) return;
  }
  VCA_INFO(kTarget, "repair proposed", {"id", request.id}, {"title", plan.title},
           {"risk", risk_display(plan.risk)}, {"caution", plan.caution.has_value()});
  (void)state.notices.send(fmt::format("Support proposed a fix: {}", plan.title));
  {
    std::lock_guard lock(state.pending->mutex);
    // Stored before the proposal goes out, so that a quick approval finds its entry. A repeated id
    // replaces the earlier proposal, lets go of its counted bytes and starts again without a first
    // confirmation.
    state.pending->entries.insert_or_assign(request.id,
                                            PendingRepair{std::move(action), std::move(plan), false, std::move(held)});
  }
  // A proposal that does not go stays pending, and counted, until it is approved, denied or the
  // session ends.
  if (auto sent = state.channel(proposal); !sent)
    VCA_DEBUG(kTarget, "could not send a remediate message", {"err", sent.error()});
}

asio::awaitable<void> handle_approve(State state, std::string id) {
  {
    std::unique_lock lock(state.pending->mutex);
    auto it = state.pending->entries.find(id);
    if (it == state.pending->entries.end()) {
      lock.unlock();
      VCA_DEBUG(kTarget, "approval for an unknown or already-resolved request", {"id", id});
      co_return;
    }
    if (it->second.plan.risk == RiskLevel::High && !it->second.confirmed_once) {
      // The first approval of a high-risk repair only sets this flag and leaves the entry in
      // place; the next one with the same id gets past this test.
      it->second.confirmed_once = true;
      lock.unlock();
      service::send_reply(state.channel, ConfirmAgain{id});
      co_return;
    }
  }
  std::optional<PendingRepair> entry;
  {
    std::lock_guard lock(state.pending->mutex);
    // Taking the entry out is what makes a proposal run once: of two approvals that get this far,
    // the second finds no node and stops at the check below.
    auto node = state.pending->entries.extract(id);
    if (!node.empty()) entry.emplace(std::move(node.mapped()));
  }
  if (!entry) {
    VCA_DEBUG(kTarget, "approval for an unknown or already-resolved request", {"id", id});
    co_return;
  }
  const std::string title = entry->plan.title;
  VCA_INFO(kTarget, "repair approved; executing", {"id", id}, {"title", title});
  RepairJob job{std::move(entry->action), entry->plan, state.audit};
  // Gives back the bytes counted for the proposal before the repair runs, which can take minutes.
  // The title was copied because the final notice still needs it.
  entry.reset();
  Outcome outcome = co_await run_repair(std::move(job));
  VCA_INFO(kTarget, "repair finished", {"id", id}, {"succeeded", outcome.succeeded}, {"detail", outcome.detail});
  (void)state.notices.send(fmt::format("Fix {}: {}", outcome.succeeded ? "completed" : "did not complete", title));
  service::send_reply(state.channel, RepairResult{id, std::move(outcome)});
}

void handle_deny(const State& state, const std::string& id) {
  std::optional<PendingRepair> dropped;
  {
    std::lock_guard lock(state.pending->mutex);
    auto node = state.pending->entries.extract(id);
    if (!node.empty()) dropped.emplace(std::move(node.mapped()));
  }
  VCA_INFO(kTarget, "repair denied; nothing was changed", {"id", id});
}

}  // namespace

std::optional<State> open_service(SendText channel, ChatNotices notices,
                                  const common::Result<std::filesystem::path>& audit_path, ActionFactory build_action,
                                  HoldBytes hold) {
  auto pending = std::make_shared<PendingTable>();
  // A failed audit path becomes the error of the log result, so the one check below covers both
  // failures.
  common::Result<std::shared_ptr<audit::AuditLog>> log =
      audit_path ? audit::AuditLog::open(*audit_path) : common::Result<std::shared_ptr<audit::AuditLog>>(audit_path.error());
  if (!log) {
    VCA_ERROR(kTarget, "could not open the remediation audit log", {"err", log.error().message()});
    return std::nullopt;
  }
  VCA_INFO(kTarget, "remediation channel active");
  return State{std::move(channel), std::move(pending), std::move(*log), std::move(notices), std::move(build_action),
               std::move(hold)};
}

asio::awaitable<void> handle_message(State state, std::string bytes) {
  if (!common::is_valid_utf8(bytes)) {
    VCA_WARN(kTarget, "remediate message was not valid UTF-8");
    co_return;
  }
  auto request = read_request(bytes);
  if (!request) {
    // Cut short, as signaling and the other channels cut the frames they log: one may be 64 KiB.
    VCA_DEBUG(kTarget, "undecodable remediate message", {"text", common::frame_for_log(bytes, {})});
    co_return;
  }
  // Only an approval can suspend, so State and the id are moved into its own coroutine; the other
  // two finish before this returns and can borrow them.
  if (auto* repair = std::get_if<RepairRequest>(&*request)) {
    handle_request(state, std::move(*repair), bytes.size());
  } else if (auto* approve = std::get_if<Approve>(&*request)) {
    co_await handle_approve(std::move(state), std::move(approve->id));
  } else {
    handle_deny(state, std::get<Deny>(*request).id);
  }
}

ActionPlan proposal_copy(const ActionPlan& plan) {
  ActionPlan copy = plan;
  if (copy.touches.size() > kProposedTouches) {
    // With 25 touches, `more` is 5: the copy keeps the first 20 and gains one line for the other
    // 5, which makes 21. The caller's plan keeps them all.
    const size_t more = copy.touches.size() - kProposedTouches;
    copy.touches.resize(kProposedTouches);
    copy.touches.push_back(FileTouch{fmt::format("(and {} more — see the description)", more)});
  }
  return copy;
}

Outcome run_repair_blocking(std::unique_ptr<CatalogAction> action, ActionPlan plan,
                            std::shared_ptr<audit::AuditLog> audit) {
  return execute_with_safeguards(*action, plan, *audit);
}

}  // namespace remediate::service
