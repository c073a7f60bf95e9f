// The relay probe: what a set of STUN and TURN servers gives this machine, found by gathering the
// local candidates of a throw-away peer connection. The relay self-test sees the probe only through
// this seam, so its own tests can script the report; the report, its printing and the shared report
// that the stack's candidate handler fills live here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "signaling/messages.h"

namespace turn {

// Receives the console output one line at a time, without the line break.
using LineSink = std::function<void(std::string_view line)>;

// Writes each line to standard output as it comes, so a person watching sees progress at once.
LineSink stdout_lines();

struct RelayReport {
  std::vector<std::string> relay_addresses;  // "{address}:{port}" per relay candidate, in order
  uint64_t candidates = 0;                   // local candidates of every type
  bool public_address_seen = false;          // a server-reflexive candidate was reported
  bool relay_allocated = false;              // a relay candidate was reported

  bool operator==(const RelayReport&) const = default;
};

// How long the probe waits for gathering to complete, from the moment the local description is set.
inline constexpr std::chrono::seconds kGatheringWait{12};

// The probe seam. check_relay builds a peer connection with one ICE server entry per record (every
// other setting at the stack's default, so host, server-reflexive and relay candidates are all
// gathered), gathers for at most kGatheringWait and returns what was reported. A server that refuses
// the credentials or answers nothing is not an error: it shows as flags left false. Errors are the
// stack's failures to create the connection, the data channel or the offer, or to set it.
class RelayProbe {
 public:
  virtual ~RelayProbe() = default;
  virtual boost::asio::awaitable<common::Result<RelayReport>> check_relay(
      std::vector<signaling::IceServer> ice_servers) = 0;
};

// The probe on the WebRTC adapter.
std::unique_ptr<RelayProbe> make_relay_probe();

// The report as print_report writes it: an empty line, the three counts, one line per relay address,
// an empty line.
std::vector<std::string> report_lines(const RelayReport& report);
void print_report(const RelayReport& report, const LineSink& out);

// Candidate types as the WebRTC stack reports them.
enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// The report shared between the probe and the stack's candidate handler, which may run on other
// threads at the same time. A handler that fails while it holds the lock leaves the report damaged:
// later updates are skipped and the final copy is an error.
class SharedReport {
 public:
  void add_candidate(CandidateType type, std::string_view address, uint16_t port);
  common::Result<RelayReport> snapshot();
  // For handlers that detect their own abnormal end.
  void mark_damaged() { report_.mark_poisoned(); }

 private:
  common::PoisonableMutex<RelayReport> report_;
};

}  // namespace turn
