// The clipboard's fingerprint is a SHA-1 from OpenSSL, which has no mingw build here. The windows
// under test write the clipboard only through copy_to_clipboard, which never fingerprints; the
// writer's and watcher's objects still name the function, so the linker gets this, which must never run.
#include <cstdlib>

#include "clipboard/state.h"

namespace clipboard {

Fingerprint fingerprint(const ClipContent&) { std::abort(); }

}  // namespace clipboard
