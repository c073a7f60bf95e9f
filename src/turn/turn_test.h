// The "--turn-test" console mode: obtain short-lived TURN credentials, show what is about to be
// tested, probe the relay and print a verdict with the likely causes of a failure, worded for the
// credential source that was used. It succeeds only when a relay address was allocated.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "turn/credentials.h"
#include "turn/probe.h"

namespace turn {

struct TurnTestOptions {
  TurnEnvironment env;
  CredentialApi api;
  RelayProbe* probe = nullptr;
  LineSink out;
  std::function<int64_t()> unix_now;  // seconds since the Unix epoch
};

// The mode as the agent runs it: the process environment, the real credential service, the build's
// probe, standard output and the system clock.
boost::asio::awaitable<common::Status> run_turn_test();

boost::asio::awaitable<common::Status> run_turn_test(TurnTestOptions options);

}  // namespace turn
