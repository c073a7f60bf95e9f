/*
 * Turns JSON text into a Kind. parse_kind parses and passes the object to read_kind, which matches
 * the "kind" text against the known names and fills that variant's fields through small readers.
 * Those readers answer nullopt for success and write through their out parameter, so the first
 * field that fails decides the error. The name table serves the other direction and the
 * unknown-name error.
 */
#include "remediate/kind.h"

#include <array>
#include <limits>

namespace remediate {
namespace json = common::json;

namespace {

// Entry i names alternative i of Kind, because kind_name indexes by the variant's index. The array
// size catches a name too many, but one too few leaves an empty entry at the end. read_kind
// compares against its own literals, so a new kind has to be added there too.
constexpr std::array<std::string_view, std::variant_size_v<Kind>> kNames = {
    "restart_service",         "clear_temp_files",       "flush_dns",
    "end_process",             "system_file_repair",     "reset_app_compatibility",
    "android_clear_app_data",  "android_force_stop_app", "android_toggle_airplane_mode",
    "android_uninstall_app",
};

std::string expected_names() {
  std::string out = "one of ";
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += kNames[i];
    out += '`';
  }
  return out;
}

common::Error wrong_type(const json::Json& value, std::string_view expected) {
  return common::make_error("invalid type: {}, expected {}", json::type_name(value), expected);
}

// Points into the object, so the result is valid while the object lives unchanged. A key holding
// JSON null counts as present, so the readers report a wrong type, not a missing field.
const json::Json* member(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<common::Error> read_text(const json::Json& object, std::string_view key, std::string& out) {
  const json::Json* v = member(object, key);
  if (!v) return common::make_error("missing field `{}`", key);
  if (!v->is_string()) return wrong_type(*v, "a string");
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<common::Error> read_bool(const json::Json& object, std::string_view key, bool& out) {
  const json::Json* v = member(object, key);
  if (!v) return common::make_error("missing field `{}`", key);
  if (!v->is_boolean()) return wrong_type(*v, "a boolean");
  out = v->get<bool>();
  return std::nullopt;
}

// The three app variants share their two fields.
template <typename App>
common::Result<Kind> read_app(const json::Json& object) {
  App app;
  if (auto e = read_text(object, "package", app.package)) return *e;
  if (auto e = read_text(object, "app_label", app.app_label)) return *e;
  return Kind(std::move(app));
}

}  // namespace

std::string_view kind_name(const Kind& kind) { return kNames[kind.index()]; }

namespace actions {
common::Result<uint32_t> deserialize_pid(const json::Json& value) {
  if (!value.is_string()) return wrong_type(value, "a string");
  const auto& text = value.get_ref<const std::string&>();
  // A lone "+" passes this test and gets the invalid-digit error below.
  if (text.empty()) return common::Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return common::Error("invalid digit found in string");
  uint64_t n = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return common::Error("invalid digit found in string");
    // n is at most 4,294,967,295 here, so n * 10 + 9 fits in 64 bits. For "4294967296" n goes from
    // 429,496,729 to 4,294,967,296, past the limit; from then on the digits are checked but no
    // longer added, so a very long number cannot wrap around.
    if (!too_large) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > std::numeric_limits<uint32_t>::max()) too_large = true;
    }
  }
  // Every character is judged first: "99999999999x" is an invalid digit, not too large.
  if (too_large) return common::Error("number too large to fit in target type");
  return static_cast<uint32_t>(n);
}
}  // namespace actions

common::Result<Kind> read_kind(const json::Json& object) {
  if (!object.is_object()) return wrong_type(object, "a map");
  std::string name;
  if (auto e = read_text(object, "kind", name)) return *e;

  if (name == "restart_service") {
    RestartService k;
    if (auto e = read_text(object, "name", k.name)) return *e;
    if (auto e = read_text(object, "display_name", k.display_name)) return *e;
    return Kind(std::move(k));
  }
  if (name == "clear_temp_files") return Kind(ClearTempFiles{});
  if (name == "flush_dns") return Kind(FlushDns{});
  if (name == "end_process") {
    EndProcess k;
    // The pid is a number packed in a string, so it has its own reader; it is judged before the
    // name, and if both are wrong the pid's error is returned.
    const json::Json* pid = member(object, "pid");
    if (!pid) return common::Error("missing field `pid`");
    auto n = actions::deserialize_pid(*pid);
    if (!n) return std::move(n).error();
    k.pid = *n;
    if (auto e = read_text(object, "name", k.name)) return *e;
    return Kind(std::move(k));
  }
  if (name == "system_file_repair") return Kind(SystemFileRepair{});
  if (name == "reset_app_compatibility") {
    ResetAppCompatibility k;
    if (auto e = read_text(object, "exe_path", k.exe_path)) return *e;
    return Kind(std::move(k));
  }
  if (name == "android_clear_app_data") return read_app<AndroidClearAppData>(object);
  if (name == "android_force_stop_app") return read_app<AndroidForceStopApp>(object);
  if (name == "android_toggle_airplane_mode") {
    AndroidToggleAirplaneMode k;
    if (auto e = read_bool(object, "enable", k.enable)) return *e;
    return Kind(k);
  }
  if (name == "android_uninstall_app") return read_app<AndroidUninstallApp>(object);
  // Names match exactly, so "Flush_DNS" ends here.
  return common::make_error("unknown variant `{}`, expected {}", name, expected_names());
}

common::Result<Kind> parse_kind(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::Refuse);
  if (!parsed) return std::move(parsed).error();
  return read_kind(*parsed);
}

namespace service {
common::Error proposal_mismatch_error(const common::Error& decoding) {
  return common::Error("the AI's proposal did not match the catalog: " + decoding.to_string());
}
}  // namespace service

}  // namespace remediate
