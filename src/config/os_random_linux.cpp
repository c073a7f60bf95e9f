/*
 * Fills the buffer from getrandom, which may return fewer bytes than asked, so the loop goes on
 * from where it stopped.
 */
#include <sys/random.h>

#include <cerrno>

#include "common/os_error.h"
#include "config/os_random.h"

namespace config {

common::Status fill_os_random(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      // A signal arrived before any byte did: ask again.
      if (errno == EINTR) continue;
      return common::Error(common::os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return common::ok();
}

}  // namespace config
