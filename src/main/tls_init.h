#pragma once

namespace app {

// Loads the TLS stack's own cryptographic provider as the process default before any TLS use. An
// already-installed default stays; the outcome is not checked.
void install_tls_provider();

}  // namespace app
