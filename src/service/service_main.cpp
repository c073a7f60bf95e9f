#include "service/service_main.h"

namespace service {

// The supervisor that keeps a worker in the active session is not part of this build yet; refusing is
// honest where pretending to run would leave the machine without its worker.
common::Status run_service_main() {
  return common::Error("the Windows service supervisor is not available in this build yet");
}

}  // namespace service
