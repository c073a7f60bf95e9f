// The signaling connection task: one WebSocket to the signaling server for as long as the agent runs.
// It connects (reconnecting after every failure with a jittered back-off that never gives up), reports
// Connected / Message / Lost on the event queue, writes what the outbound queue carries, and sends an
// empty Ping every 30 s. Nothing else in the program touches the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "signaling/queues.h"

namespace signaling {

// What the task takes from its surroundings. The defaults are what the agent uses; tests replace the
// clock and the random source so back-off runs in no time, and add their own root certificate.
struct ConnectionOptions {
  // Waits the given time (the back-off waits). Default: a steady timer.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  // 64 random bits per call (the back-off factor, the order in which sources are looked at).
  // Default: a generator seeded from the operating system's random source.
  std::function<uint64_t()> random;
  // PEM certificates trusted beside the built-in roots. The agent never sets this.
  std::vector<std::string> extra_root_pems;
  // The time the TCP connect, the TLS handshake and the WebSocket handshake of one attempt get
  // together: a server that accepts and never answers must not hold the agent offline. Tests shorten it.
  std::chrono::seconds connect_limit{15};
  // The time the server gets to answer the agent's "register" or "hello" with "registered" or
  // "hello_ok": a server that takes the connection and never answers must not hold the agent offline
  // either. Past it the connection counts as a failed attempt. Tests shorten it.
  std::chrono::seconds answer_limit{15};
};

// The parts of a signaling URL that an attempt needs.
struct ServerAddress {
  bool tls = false;
  std::string host;       // without brackets for an IPv6 literal
  uint16_t port = 0;      // the URL's port, else 80 for "ws" and 443 for "wss"
  std::string authority;  // the "Host" header: the authority without user information
  std::string target;     // path (at least "/") and query
};

// Parses "ws://" or "wss://" URLs; any other scheme, a URL without a host or one that does not parse
// is an error.
common::Result<ServerAddress> parse_server_url(std::string_view url);

// The back-off base after `base` (doubling, at most 15 s) and the wait drawn from it: base × f with f
// uniform in [0.5, 1.5) made from the top 52 bits of `bits`, rounded to the nanosecond.
std::chrono::milliseconds next_backoff_base(std::chrono::milliseconds base);
std::chrono::nanoseconds backoff_wait(std::chrono::milliseconds base, uint64_t bits);

// Creates both queues, starts the connection task detached on `executor` and returns the sender and
// the event receiver at once. It neither connects nor waits.
std::pair<SignalingSender, EventReceiver> spawn(boost::asio::any_io_executor executor, std::string url,
                                                ConnectionOptions options = {});
// The same on the current runtime (common::Runtime); call it from inside the runtime.
std::pair<SignalingSender, EventReceiver> spawn(std::string url);

// The task's body; returns only when the task ends (event receiver gone, or the outbound queue closed
// while connected).
boost::asio::awaitable<void> run(std::string url, EventSender events, OutboundReceiver outbound,
                                 ConnectionOptions options = {});

}  // namespace signaling
