// The console commands "--set-password" and "--clear-password": turn unattended access on with a
// permanent password of the person's choice, or off again. Both work on the credentials file only.
#pragma once

#include "common/result.h"

namespace unattended {

// Reads the password (hidden, twice, from a terminal; once from piped standard input), validates and
// hashes it and stores the hash in the credentials file.
common::Status run_set_password();

// Removes the stored hash; the file is not written when there is none.
common::Status run_clear_password();

}  // namespace unattended
