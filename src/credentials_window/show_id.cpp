#include <fmt/format.h>

#include "credentials_window/show_id.h"
#include "service/log_dir.h"

namespace credentials_window {

std::string worker_unreachable_error(const std::string& os_error) {
  return fmt::format("could not reach the running {} worker: {} (is the service running and someone signed in?)",
                     service::kProductTitle, os_error);
}

}  // namespace credentials_window
