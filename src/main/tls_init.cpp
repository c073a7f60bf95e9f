#include "main/tls_init.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace app {

namespace {
// Loaded once and kept for the life of the process, as every TLS connection may need it.
OSSL_PROVIDER* g_default_provider = nullptr;
}  // namespace

void install_tls_provider() {
  OPENSSL_init_ssl(0, nullptr);
  if (!g_default_provider) g_default_provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
}

}  // namespace app
