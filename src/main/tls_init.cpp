#include "main/tls_init.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace app {

void install_tls_provider() {
  OPENSSL_init_ssl(0, nullptr);
  (void)OSSL_PROVIDER_try_load(nullptr, "default", 1);
}

}  // namespace app
