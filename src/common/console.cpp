#include "common/console.h"

#include <cstdio>
#include <cstdlib>

namespace common {

void exit_now(int code) {
  // Flushed first: what is still buffered is UTF-8 and must reach the console before its code page
  // goes back.
  std::fflush(nullptr);
  restore_console_output();
  std::_Exit(code);
}

}  // namespace common
