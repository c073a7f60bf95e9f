// Bytes from the operating system's random source (os_random_linux.cpp / os_random_win.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace config {

// Fills `out` completely or fails with the operating system's text.
common::Status fill_os_random(uint8_t* out, size_t size);

}  // namespace config
