// The relay probe needs the WebRTC adapter; until this build has one, the probe says so instead of
// inventing a report, so "--turn-test" can never claim a relay works when nothing was tried.
#include "turn/probe.h"

namespace turn {
namespace {

class UnavailableProbe final : public RelayProbe {
 public:
  boost::asio::awaitable<common::Result<RelayReport>> check_relay(std::vector<IceServer>) override {
    co_return common::Error("the relay probe is not available in this build (it needs the WebRTC adapter)");
  }
};

}  // namespace

std::unique_ptr<RelayProbe> make_relay_probe() { return std::make_unique<UnavailableProbe>(); }

}  // namespace turn
