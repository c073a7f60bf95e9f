// Linux has no Windows service manager: restarting a service fails at the connection.
#include "remediate/windows_actions.h"

namespace remediate::actions {

namespace {
class NoServiceManager final : public ServiceManager {
 public:
  common::Result<std::unique_ptr<ServiceConnection>> connect() override {
    return common::Error("no service manager on this system");
  }
};
}  // namespace

std::shared_ptr<ServiceManager> system_service_manager() {
  static const std::shared_ptr<ServiceManager> manager = std::make_shared<NoServiceManager>();
  return manager;
}

}  // namespace remediate::actions
