// A relay probe that answers with a scripted report (or error) and records the servers it was given.
#pragma once

#include <vector>

#include "turn/probe.h"

namespace turn_test_support {

class FakeProbe final : public turn::RelayProbe {
 public:
  explicit FakeProbe(common::Result<turn::RelayReport> answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<common::Result<turn::RelayReport>> check_relay(
      std::vector<signaling::IceServer> servers) override {
    calls.push_back(std::move(servers));
    co_return answer_;
  }

  std::vector<std::vector<signaling::IceServer>> calls;

 private:
  common::Result<turn::RelayReport> answer_;
};

}  // namespace turn_test_support
