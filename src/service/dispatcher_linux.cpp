// Linux has no service control manager to hand the thread to. A process that systemd started as a
// unit carries INVOCATION_ID; anything else (a shell, a test) is refused exactly as Windows refuses a
// console launch, with that platform's error text.
#include "common/text.h"
#include "service/dispatcher.h"
#include "service/service_main.h"

namespace service {

common::Status run_service_dispatcher() {
  if (!common::env("INVOCATION_ID")) {
    return common::Error("The service process could not connect to the service controller. (os error 1063)")
        .context("starting the service dispatcher; --service is only for the SCM to invoke");
  }
  return run_service_main();
}

}  // namespace service
