#include "common/console.h"

namespace common {

// A terminal here takes UTF-8 and obeys escapes as they come: nothing is changed, nothing to restore.
bool prepare_console_output() { return true; }

void restore_console_output() {}

}  // namespace common
