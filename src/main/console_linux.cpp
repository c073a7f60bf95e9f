#include "main/console.h"

namespace app {

// A terminal here takes UTF-8 and obeys escapes as they come.
bool prepare_console_output() { return true; }

}  // namespace app
