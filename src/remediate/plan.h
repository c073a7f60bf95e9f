// What a repair will do, shown before anything changes (ActionPlan), and what came of it (Outcome),
// with their compact JSON forms for the channel replies and the audit lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace remediate {

enum class RiskLevel : uint8_t { Low = 0, Medium = 1, High = 2 };

// "Low", "Medium", "High": what people see.
std::string_view risk_display(RiskLevel risk);
// "low", "medium", "high": the JSON value.
std::string_view risk_json(RiskLevel risk);

struct FileTouch {
  std::string path;  // as shown, sent and audited (U+FFFD where a name is not Unicode)
  // The file itself when the plan was made from a listing, so that a name that is not Unicode is
  // found again as it is; empty when `path` (UTF-8) names it.
  std::filesystem::path native = {};
};
struct RegistryKeyTouch {
  std::string path;  // the key's full path
};
struct ServiceTouch {
  std::string name;  // the service's key name
};
struct ProcessTouch {
  std::string name;
  uint32_t pid = 0;
};
struct AndroidAppTouch {
  std::string package;
};

// One thing a repair changes.
using Touch = std::variant<FileTouch, RegistryKeyTouch, ServiceTouch, ProcessTouch, AndroidAppTouch>;

// The touch's JSON "kind": "file", "registry_key", "service", "process", "android_app".
std::string_view touch_kind(const Touch& touch);

struct ActionPlan {
  std::string title;
  std::string description;
  RiskLevel risk = RiskLevel::Low;
  std::vector<Touch> touches;
  std::optional<std::string> caution;
  bool reboot_required = false;
  bool rollback_available = false;
};

struct Outcome {
  bool succeeded = false;
  std::string detail;
  std::vector<std::string> backups;
  std::optional<std::string> restore_point;
};

using OrderedJson = nlohmann::ordered_json;

// The record as a JSON object, keys in their fixed order: "touches" always written (maybe []),
// "caution" only when present; "backups" only when not empty, "restore_point" only when present.
// Texts that are not valid UTF-8 are written with U+FFFD, so dumping never throws.
OrderedJson plan_json(const ActionPlan& plan);
OrderedJson outcome_json(const Outcome& outcome);

// Writes the record as the "plan" / "outcome" entry of the object the caller is building.
void write_plan(OrderedJson& enclosing, const ActionPlan& plan);
void write_outcome(OrderedJson& enclosing, const Outcome& outcome);

// Compact text of a JSON value (no white space between tokens); never throws.
std::string compact(const OrderedJson& value);

}  // namespace remediate

template <>
struct fmt::formatter<remediate::RiskLevel> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(remediate::RiskLevel risk, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(remediate::risk_display(risk), ctx);
  }
};
