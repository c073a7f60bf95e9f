#include "config/settings.h"

#include "common/text.h"

namespace config {

Settings settings_from(const EnvLookup& env) {
  Settings s;
  // An empty VELKARION_SERVER is taken as it is: setting the variable is a deliberate choice.
  s.server = env("VELKARION_SERVER").value_or(kDefaultServerUrl);

  if (auto name = env("VELKARION_DEVICE_NAME"); name && !common::trim_unicode_whitespace(*name).empty()) {
    s.device_name = *name;  // kept as set, surrounding blanks included
  } else if (auto computer = env("COMPUTERNAME")) {
    s.device_name = *computer;
  } else if (auto host = env("HOSTNAME")) {
    s.device_name = *host;
  } else {
    s.device_name = kUnknownDeviceName;
  }
  return s;
}

Settings load_settings() {
  return settings_from([](const char* name) { return common::env_unicode(name); });
}

}  // namespace config
