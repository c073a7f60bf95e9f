/*
 * Fills the buffer in chunks, because BCryptGenRandom takes a 32-bit length while size_t may be
 * wider.
 */
#include <windows.h>

#include <bcrypt.h>

#include "config/os_random.h"

namespace config {

common::Status fill_os_random(uint8_t* out, size_t size) {
  while (size > 0) {
    // A request for 0x18000000 bytes goes out as 0x10000000 and then 0x08000000.
    ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return common::make_error("BCryptGenRandom failed with status {:#x}", static_cast<unsigned long>(status));
    out += chunk;
    size -= chunk;
  }
  return common::ok();
}

}  // namespace config
