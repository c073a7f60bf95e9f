/*
 * Turns action plans and outcomes into JSON objects whose keys keep the order in which they are
 * assigned here, and gives risk levels and touches their fixed names. plan_json writes a plan and
 * calls touch_json for each touch; outcome_json writes what came of it. Free text from the records
 * goes through text() on the way in, so the objects hold valid UTF-8 before compact() dumps them.
 * write_plan and write_outcome only attach the finished object to one the caller owns.
 */
#include "remediate/plan.h"

#include <type_traits>

#include "common/text.h"
#include "common/wide.h"

namespace remediate {

namespace {

// Texts normally arrive as UTF-8 already; anything else is shown with U+FFFD rather than refused.
std::string text(const std::string& s) { return common::is_valid_utf8(s) ? s : common::utf8_lossy(s); }

OrderedJson touch_json(const Touch& touch) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = std::string(touch_kind(touch));
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Both carry a path and differ only in "kind". A file's `native` path is not written, so a
        // reader of the JSON gets the displayed form alone.
        if constexpr (std::is_same_v<T, FileTouch> || std::is_same_v<T, RegistryKeyTouch>) {
          j["path"] = text(t.path);
        } else if constexpr (std::is_same_v<T, ServiceTouch>) {
          j["name"] = text(t.name);
        } else if constexpr (std::is_same_v<T, ProcessTouch>) {
          j["name"] = text(t.name);
          j["pid"] = t.pid;
        } else {
          // Takes the one alternative left, AndroidAppTouch. A new alternative without a `package`
          // member fails to compile here instead of being written wrongly.
          j["package"] = text(t.package);
        }
      },
      touch);
  return j;
}

}  // namespace

std::string_view risk_display(RiskLevel risk) {
  switch (risk) {
    case RiskLevel::Low: return "Low";
    case RiskLevel::Medium: return "Medium";
    case RiskLevel::High: return "High";
  }
  // Reached only by a value outside the enumerators, such as a cast 7, which then counts as the
  // most serious level.
  return "High";
}

std::string_view risk_json(RiskLevel risk) {
  switch (risk) {
    case RiskLevel::Low: return "low";
    case RiskLevel::Medium: return "medium";
    case RiskLevel::High: return "high";
  }
  return "high";
}

std::string_view touch_kind(const Touch& touch) {
  // Must stay in the order of Touch's alternatives, because index() picks the name: a ServiceTouch
  // has index 2 and gives "service". Reordering the variant alone would mislabel touches without a
  // compile error.
  static constexpr std::string_view kKinds[] = {"file", "registry_key", "service", "process", "android_app"};
  return kKinds[touch.index()];
}

OrderedJson plan_json(const ActionPlan& plan) {
  OrderedJson j = OrderedJson::object();
  j["title"] = text(plan.title);
  j["description"] = text(plan.description);
  j["risk"] = std::string(risk_json(plan.risk));
  OrderedJson touches = OrderedJson::array();
  for (const auto& t : plan.touches) touches.push_back(touch_json(t));
  j["touches"] = std::move(touches);
  if (plan.caution) j["caution"] = text(*plan.caution);
  j["reboot_required"] = plan.reboot_required;
  j["rollback_available"] = plan.rollback_available;
  return j;
}

OrderedJson outcome_json(const Outcome& outcome) {
  OrderedJson j = OrderedJson::object();
  j["succeeded"] = outcome.succeeded;
  j["detail"] = text(outcome.detail);
  if (!outcome.backups.empty()) {
    OrderedJson backups = OrderedJson::array();
    for (const auto& b : outcome.backups) backups.push_back(text(b));
    j["backups"] = std::move(backups);
  }
  if (outcome.restore_point) j["restore_point"] = text(*outcome.restore_point);
  return j;
}

// An existing "plan" entry is overwritten. `enclosing` must be an object or null, since operator[]
// with a key throws on other JSON types.
void write_plan(OrderedJson& enclosing, const ActionPlan& plan) { enclosing["plan"] = plan_json(plan); }
void write_outcome(OrderedJson& enclosing, const Outcome& outcome) { enclosing["outcome"] = outcome_json(outcome); }

// The indent of -1 selects the single-line form. The replace handler covers values built
// elsewhere, whose bad bytes would make the default strict handler throw.
std::string compact(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace remediate
