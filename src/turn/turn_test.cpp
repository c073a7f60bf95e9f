/*
 * Runs the relay check from start to verdict: choose a credential source, obtain servers from it,
 * hand them to the probe, print the report and, on failure, the likely causes. The chosen source
 * decides both how the servers are made and which list of causes is printed. An error in an
 * earlier step returns at once, before any report; a completed probe without a relay prints its
 * report and advice first and then also ends as an error.
 */
#include "turn/turn_test.h"

#include <chrono>

#include <fmt/format.h>

namespace turn {
namespace {

std::string join_urls(const std::vector<std::string>& urls) { return fmt::format("{}", fmt::join(urls, ", ")); }

void print_api_causes(const LineSink& out, const std::string& host, bool public_address_seen) {
  out("  1. TURN_KEY_ID / TURN_KEY_API_TOKEN are wrong, revoked, or for a");
  out("     different Cloudflare account than the one this key was issued in.");
  out("  2. Cloudflare Realtime TURN itself is unreachable from this network —");
  out("     unusual, but worth ruling out with a plain HTTPS request to");
  out(fmt::format("     {} if this keeps failing.", host));
  out("  3. Outbound UDP on the relay's advertised port range is blocked by a");
  out("     firewall on this machine or network — TURN needs UDP to actually");
  out("     relay media, not just the HTTPS call that mints credentials.");
  if (!public_address_seen) {
    out("");
    out("  Note: no public address was discovered either — check this");
    out("  machine's own network/firewall before looking at anything else.");
  }
}

void print_shared_secret_causes(const LineSink& out, bool public_address_seen) {
  out("  1. ZORV_TURN_SECRET does not match static-auth-secret in");
  out("     turnserver.conf. They must be identical, byte for byte.");
  out("  2. The relay port range (49160-49200/udp by default) is closed");
  out("     in the cloud provider's security group. That is separate from");
  out("     the host firewall, and blocking it is silent.");
  out("  3. external-ip in turnserver.conf advertises the VPS's private");
  out("     address instead of its public one.");
  if (!public_address_seen) {
    out("");
    out("  Note: no public address was discovered either, so the server may");
    out("  not be reachable at all. Check the hostname and port 3478/udp");
    out("  before looking at anything else.");
  }
}

// The cast drops the fraction of a second: 1000.9 seconds gives 1000.
int64_t system_unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The options carry only a plain pointer to the probe. This coroutine owns it and awaits the inner
// run, so the probe outlives its use there.
boost::asio::awaitable<common::Status> run_turn_test() {
  auto probe = make_relay_probe();
  // Built as a named value and moved: g++ 12 destroys an aggregate temporary passed by value to a
  // coroutine twice.
  TurnTestOptions options;
  options.env = TurnEnvironment::from_process();
  options.probe = probe.get();
  options.out = stdout_lines();
  options.unix_now = system_unix_now;
  co_return co_await run_turn_test(std::move(options));
}

// Taken by value so that the environment, sink and clock live in the coroutine frame across every
// suspension; the reference below points into that frame.
boost::asio::awaitable<common::Status> run_turn_test(TurnTestOptions options) {
  const LineSink& out = options.out;
  auto source = choose_source(options.env);
  if (!source) co_return std::move(source).error();

  std::vector<signaling::IceServer> servers;
  if (source->kind == SourceKind::Api) {
    out("");
    out("minting TURN credentials from Cloudflare Realtime TURN...");
    auto fetched = co_await fetch_ice_servers(options.api, source->api);
    if (!fetched) co_return std::move(fetched).error();
    // An empty list stops here. Probing without servers could only end in "no relay" and would
    // print causes that do not apply.
    if (fetched->empty())
      co_return common::Error(
          "Cloudflare returned no ICE servers — check TURN_KEY_ID is a Realtime TURN key, not some other kind "
          "of API key");
    servers = std::move(*fetched);
    // User names and credentials stay off the console: they are live secrets for the next ten minutes.
    for (const auto& server : servers) out(fmt::format("relay    : {}", join_urls(server.urls)));
    out("");
    // The 12 seconds are plain text here and in the other branch; they have to follow
    // kGatheringWait when that changes.
    out("allocating a relay address (up to 12s)...");
  } else {
    // The clock is read only for this source, because the user name carries the expiry: at time
    // 1000 it is "1600:turn-test". That name is printed below, the credential derived from it is
    // not.
    signaling::IceServer server = rest_ice_server(source->shared, options.unix_now());
    out("");
    out(fmt::format("relay    : {}", join_urls(server.urls)));
    out(fmt::format("username : {}", server.username));
    out("");
    out("allocating a relay address (up to 12s)...");
    servers.push_back(std::move(server));
  }

  auto report = co_await options.probe->check_relay(std::move(servers));
  if (!report) co_return std::move(report).error();
  print_report(*report, out);

  // This flag alone decides the verdict; a discovered public address without a relay still fails
  // and only leaves out the extra note.
  if (report->relay_allocated) {
    out("The relay works. Peers behind symmetric NAT will be able to connect.");
    co_return common::ok();
  }
  out("No relay address was allocated. In order of likelihood:");
  out("");
  if (source->kind == SourceKind::Api)
    print_api_causes(out, base_host(options.api.base_url), report->public_address_seen);
  else
    print_shared_secret_causes(out, report->public_address_seen);
  out("");
  co_return common::Error("relay check failed");
}

}  // namespace turn
