#include <pthread.h>

#include <string>

#include "session/thread_name.h"

namespace session::detail {

void name_capture_thread() {
  // The kernel keeps 15 bytes and the terminating zero; a longer name is refused outright.
  const std::string name(kCaptureThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace session::detail
