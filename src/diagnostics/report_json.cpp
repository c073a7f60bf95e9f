#include "diagnostics/report_json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "devices/finding.h"

namespace diagnostics {

namespace {

using devices::append_json_string;

void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void text_member(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  append_json_string(out, value);
}

void optional_text(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  out += ',';
  text_member(out, name, *value);
}

template <typename N>
void optional_number(std::string& out, std::string_view name, const std::optional<N>& value) {
  if (!value) return;
  out += ',';
  key(out, name);
  out += fmt::format("{}", *value);
}

void health_json(std::string& out, const devices::Health& health) {
  out += '{';
  text_member(out, "state", devices::health_tag(health));
  if (health.is_problem() && health.problem) {
    const auto& p = *health.problem;
    out += fmt::format(",\"code\":{}", p.code);
    out += ',';
    text_member(out, "summary", p.summary);
    out += ',';
    text_member(out, "likely_cause", p.likely_cause);
    out += ',';
    text_member(out, "suggested_action", p.suggested_action);
  }
  out += '}';
}

void device_json(std::string& out, const devices::InventoryDevice& d) {
  out += '{';
  text_member(out, "id", d.id);
  out += ',';
  text_member(out, "name", d.name);
  out += ',';
  text_member(out, "kind", devices::kind_text(d.kind));
  out += ",\"health\":";
  health_json(out, d.health);
  optional_text(out, "manufacturer", d.manufacturer);
  optional_number(out, "vendor_id", d.vendor_id);
  optional_number(out, "product_id", d.product_id);
  optional_text(out, "serial_number", d.serial_number);
  optional_text(out, "port", d.port);
  optional_text(out, "driver", d.driver);
  out += ",\"capabilities\":[";
  for (std::size_t i = 0; i < d.capabilities.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, devices::capability_text(d.capabilities[i]));
  }
  out += "]}";
}

void report_json(std::string& out, const devices::android::AndroidReport& r) {
  out += "{\"device\":{";
  text_member(out, "serial", r.device.serial);
  out += ',';
  text_member(out, "state", devices::android::state_text(r.device.state));
  optional_text(out, "model", r.device.model);
  optional_text(out, "device", r.device.device);
  out += '}';
  optional_text(out, "manufacturer", r.manufacturer);
  optional_text(out, "android_version", r.android_version);
  optional_text(out, "security_patch", r.security_patch);
  optional_text(out, "build_id", r.build_id);
  optional_number(out, "installed_apps", r.installed_apps);
  out += ",\"findings\":";
  devices::Finding::serialize(r.findings, out);
  out += '}';
}

void probe_json(std::string& out, const devices::serial::SerialProbe& p) {
  out += '{';
  text_member(out, "port", p.port);
  out += fmt::format(",\"baud\":{},\"legibility\":", p.baud);
  out += float_json(p.legibility);
  out += ',';
  text_member(out, "platform", devices::serial::family_text(p.platform));
  out += ',';
  text_member(out, "text", p.text);
  out += ",\"findings\":";
  devices::Finding::serialize(p.findings, out);
  out += '}';
}

template <typename T, typename Write>
std::string array_json(const std::vector<T>& items, Write write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    write(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string float_json(float value) {
  if (!std::isfinite(value)) return "0.0";
  char buffer[32];
  // Without a format, to_chars writes the shortest form that reads back as the same float.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string inventory_json(const devices::Inventory& inventory) {
  std::string out = "{\"devices\":";
  out += array_json(inventory.devices, device_json);
  out += fmt::format(",\"attention_count\":{}}}", inventory.attention_count);
  return out;
}

std::string android_json(const std::vector<devices::android::AndroidReport>& reports) {
  return array_json(reports, report_json);
}

std::string serial_json(const std::vector<devices::serial::SerialProbe>& probes) {
  return array_json(probes, probe_json);
}

}  // namespace diagnostics
