// The compact JSON texts of the diagnostics reports. Keys come in their record's order (not sorted);
// an absent optional value leaves its key out, never null; texts are escaped as findings' are
// (non-ASCII written as is).
#pragma once

#include <string>
#include <vector>

#include "devices/android.h"
#include "devices/inventory.h"
#include "devices/serial.h"

namespace diagnostics {

// {"devices":[...],"attention_count":N}; each device with "capabilities" always, its health object
// with "state" first.
std::string inventory_json(const devices::Inventory& inventory);

// One report object per device, in the given order.
std::string android_json(const std::vector<devices::android::AndroidReport>& reports);

// One probe object per port, in the given order.
std::string serial_json(const std::vector<devices::serial::SerialProbe>& probes);

// The shortest decimal text that reads back as the same single-precision value, with ".0" for whole
// numbers (1.0, 0.0); a value that is not finite, which JSON cannot hold, is written 0.0.
std::string float_json(float value);

}  // namespace diagnostics
