/*
 * Runs the relay check in-process with the probe, the clock and the credential server replaced,
 * then compares the lines it prints, the error it returns and the servers it hands to the probe.
 * Credentials come either from a shared secret or over HTTPS from a loopback stub. A test scripts
 * the probe's answer and, for the API, the stub's response, calls run(), then reads Outcome,
 * probe.calls and the stub's requests. The last tests skip run() and check the report's formatting
 * and its collector directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/runtime.h"
#include "support/https_stub.h"
#include "turn/fake_probe.h"
#include "turn/ice_server_compare.h"
#include "turn/turn_test.h"

namespace {

using turn::RelayReport;
using turn_test_support::FakeProbe;

struct Outcome {
  common::Status status;
  std::vector<std::string> lines;
};

// The probe is passed by pointer and the printing callback refers to the local outcome, so both
// must outlive the run; block_on waits for the coroutine to finish before this function returns.
Outcome run(turn::TurnEnvironment env, FakeProbe& probe, turn::CredentialApi api = {}) {
  Outcome outcome;
  turn::TurnTestOptions options;
  options.env = std::move(env);
  options.api = std::move(api);
  options.probe = &probe;
  options.out = [&outcome](std::string_view line) { outcome.lines.emplace_back(line); };
  // A fixed clock makes the username predictable: 1700000000 plus a lifetime of 600 seconds gives
  // 1700000600:turn-test.
  options.unix_now = [] { return int64_t{1700000000}; };
  common::Runtime runtime(2, 2);
  outcome.status = runtime.block_on(turn::run_turn_test(std::move(options)));
  return outcome;
}

RelayReport report(uint64_t candidates, bool public_seen, std::vector<std::string> relays) {
  RelayReport r;
  r.candidates = candidates;
  r.public_address_seen = public_seen;
  // Read before the next line moves the list away. Deriving the flag from the list keeps the two
  // from contradicting each other.
  r.relay_allocated = !relays.empty();
  r.relay_addresses = std::move(relays);
  return r;
}

const std::vector<std::string> kSharedSecretCauses = {
    "  1. ZORV_TURN_SECRET does not match static-auth-secret in",
    "     turnserver.conf. They must be identical, byte for byte.",
    "  2. The relay port range (49160-49200/udp by default) is closed",
    "     in the cloud provider's security group. That is separate from",
    "     the host firewall, and blocking it is silent.",
    "  3. external-ip in turnserver.conf advertises the VPS's private",
    "     address instead of its public one.",
};
// Expected after the causes only when no public address was seen either.
const std::vector<std::string> kSharedSecretNote = {
    "  Note: no public address was discovered either, so the server may",
    "  not be reachable at all. Check the hostname and port 3478/udp",
    "  before looking at anything else.",
};

// Joins blocks of expected lines; a blank line is passed as a block holding one empty string.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first two members, the key id and token in the API tests, are unset, so credentials are
// minted locally.
const turn::TurnEnvironment kSharedSecretEnv{std::nullopt, std::nullopt, "turn:127.0.0.1:3478", "s3cret"};

// The returned error is just the short message; the explanation goes to the printed lines. With
// both flags false the note follows the causes, with a blank line between them.
TEST(SharedSecretRun, NoRelayAndNoPublicAddressPrintsCausesAndNoteThenFails) {
  FakeProbe probe(report(3, false, {}));
  auto out = run(kSharedSecretEnv, probe);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().chain(), std::vector<std::string>{"relay check failed"});
  EXPECT_EQ(out.lines, concat({{"", "relay    : turn:127.0.0.1:3478", "username : 1700000600:turn-test", "",
                                "allocating a relay address (up to 12s)...", "", "candidates gathered : 3",
                                "public address seen : no", "relay allocated     : NO", "",
                                "No relay address was allocated. In order of likelihood:", ""},
                               kSharedSecretCauses,
                               {""},
                               kSharedSecretNote,
                               {""}}));
  // The probe got the one minted server; the credential itself is never printed.
  ASSERT_EQ(probe.calls.size(), 1u);
  // Asserted rather than expected, because the next line indexes into the list.
  ASSERT_EQ(probe.calls[0].size(), 1u);
  const auto& server = probe.calls[0][0];
  EXPECT_EQ(server.urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(server.username, "1700000600:turn-test");
  // Recomputed from the secret and the whole username, expiry included, so a credential made from
  // another string fails here.
  EXPECT_EQ(server.credential, turn::rest_credential("s3cret", "1700000600:turn-test"));
  for (const auto& line : out.lines) EXPECT_EQ(line.find(server.credential), std::string::npos) << line;
}

TEST(SharedSecretRun, PublicAddressSeenLeavesOutTheNote) {
  FakeProbe probe(report(4, true, {}));
  auto out = run(kSharedSecretEnv, probe);
  ASSERT_FALSE(out.status);
  // Nine lines: a blank, the seven causes and a blank. A note after the causes would push them out
  // of this window.
  std::vector<std::string> tail(out.lines.end() - 9, out.lines.end());
  EXPECT_EQ(tail, concat({{""}, kSharedSecretCauses, {""}}));
  EXPECT_EQ(std::find(out.lines.begin(), out.lines.end(), kSharedSecretNote[0]), out.lines.end());
}

// Success depends on the relay alone: no public address was seen, yet neither causes nor note
// appear. Several URLs in one setting are printed on one relay line.
TEST(SharedSecretRun, RelayAllocatedSucceedsEvenWithoutAPublicAddress) {
  FakeProbe probe(report(5, false, {"203.0.113.7:49160", "203.0.113.7:49161"}));
  auto out = run({std::nullopt, std::nullopt, "turn:a:3478, turns:b:5349", "k"}, probe);
  ASSERT_TRUE(out.status) << out.status.error().to_string();
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"", "relay    : turn:a:3478, turns:b:5349", "username : 1700000600:turn-test", "",
                                      "allocating a relay address (up to 12s)...", "", "candidates gathered : 5",
                                      "public address seen : no", "relay allocated     : YES",
                                      "  relay address     : 203.0.113.7:49160",
                                      "  relay address     : 203.0.113.7:49161", "",
                                      "The relay works. Peers behind symmetric NAT will be able to connect."}));
}

// The probe's error comes back as it was, outermost context first, with nothing wrapped around it.
TEST(SharedSecretRun, AProbeFailureEndsTheRunWithItsError) {
  FakeProbe probe(common::Error("boom").context("creating a peer connection for the relay check"));
  auto out = run(kSharedSecretEnv, probe);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().chain(),
            (std::vector<std::string>{"creating a peer connection for the relay check", "boom"}));
  // The progress line stays last, so no counts or causes are printed when there is no report.
  EXPECT_EQ(out.lines.back(), "allocating a relay address (up to 12s)...");
}

// A token without a key id does not start an API run. The help text is returned as the error
// message, before a line is printed or the probe is called.
TEST(MissingCredentials, HelpTextAndNothingPrinted) {
  FakeProbe probe(report(0, false, {}));
  auto out = run({std::nullopt, "tok", "", ""}, probe);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), turn::help_text());
  EXPECT_TRUE(out.lines.empty());
  EXPECT_TRUE(probe.calls.empty());
}

// ---- the credential API, against a loopback HTTPS stub trusted through the injected test CA ----

class CredentialApiRun : public ::testing::Test {
 protected:
  turn::CredentialApi api() const { return {stub_.origin() + "/v1/turn/keys", stub_.ca_pem()}; }
  // Both credential sources are set, and the key id and token win over the relay URL and shared
  // secret. The slashes in the key id must reach the server escaped as %2F, so that it stays one
  // path segment.
  const turn::TurnEnvironment env_{"key/with/slashes", "tok-123", "turn:ignored", "ignored"};
  test_support::HttpsStub stub_;
};

// Follows a successful run from the HTTP request to the probe. The JSON also has an unknown
// member, which is ignored, and a second server with only a username, which is kept.
TEST_F(CredentialApiRun, SendsTheRequestAndProbesEveryServerReceived) {
  stub_.respond_with({.status = 200, .reason = "OK",
                      .body = R"({"iceServers":[{"urls":["stun:stun.example:3478","turn:t.example:3478?transport=udp"],)"
                              R"("username":"minted-user","credential":"minted-pass"},{"username":"x"}],"extra":1})"});
  FakeProbe probe(report(6, true, {"198.51.100.1:50000"}));
  auto out = run(env_, probe, api());
  ASSERT_TRUE(out.status) << out.status.error().to_string();

  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/turn/keys/key%2Fwith%2Fslashes/credentials/generate-ice-servers");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok-123");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // The same 600 seconds that a shared-secret run adds to the clock.
  EXPECT_EQ(requests[0].body, R"({"ttl":600})");

  // One relay line is printed per server; the second has no URLs, so its line ends after the
  // label.
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"", "minting TURN credentials from Cloudflare Realtime TURN...",
                                      "relay    : stun:stun.example:3478, turn:t.example:3478?transport=udp",
                                      "relay    : ", "", "allocating a relay address (up to 12s)...", "",
                                      "candidates gathered : 6", "public address seen : yes",
                                      "relay allocated     : YES", "  relay address     : 198.51.100.1:50000", "",
                                      "The relay works. Peers behind symmetric NAT will be able to connect."}));
  ASSERT_EQ(probe.calls.size(), 1u);
  // Members absent from the JSON become an empty list or string, and the servers keep the order of
  // the response.
  EXPECT_EQ(probe.calls[0],
            (std::vector<signaling::IceServer>{
                {{"stun:stun.example:3478", "turn:t.example:3478?transport=udp"}, "minted-user", "minted-pass"},
                {{}, "x", ""}}));
}

// A 201 is accepted like a 200. The second cause names the host of the configured URL without
// scheme, port or path, hence 127.0.0.1.
TEST_F(CredentialApiRun, NoRelayPrintsTheApiCausesNamingTheConfiguredHost) {
  stub_.respond_with({.status = 201, .reason = "Created", .body = R"({"iceServers":[{"urls":["turn:t:3478"]}]})"});
  FakeProbe probe(report(2, false, {}));
  auto out = run(env_, probe, api());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "relay check failed");
  // Fourteen lines, from the heading to the closing blank line.
  std::vector<std::string> tail(out.lines.end() - 14, out.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "No relay address was allocated. In order of likelihood:", "",
                      "  1. TURN_KEY_ID / TURN_KEY_API_TOKEN are wrong, revoked, or for a",
                      "     different Cloudflare account than the one this key was issued in.",
                      "  2. Cloudflare Realtime TURN itself is unreachable from this network —",
                      "     unusual, but worth ruling out with a plain HTTPS request to",
                      "     127.0.0.1 if this keeps failing.",
                      "  3. Outbound UDP on the relay's advertised port range is blocked by a",
                      "     firewall on this machine or network — TURN needs UDP to actually",
                      "     relay media, not just the HTTPS call that mints credentials.", "",
                      "  Note: no public address was discovered either — check this",
                      "  machine's own network/firewall before looking at anything else.", ""}));
}

// The scripted probe would report success, so a run that wrongly went past the request would show
// up as a successful status.
TEST_F(CredentialApiRun, FailuresOfTheRequestEndTheRunBeforeTheProbe) {
  struct Case {
    const char* name;
    test_support::StubResponse response;
    // Compared as a prefix, since deeper entries, such as the parser's own message, are not fixed
    // here.
    std::vector<std::string> chain_start;
  };
  // The body follows the dash, or nothing if it breaks off. The status text comes from the code
  // and not from the server: 599 with the reason "Whatever" gives "<unknown status code>". A
  // missing iceServers member counts as an empty list, while one of the wrong type is a parsing
  // error.
  const Case cases[] = {
      {"401 with a body",
       {.status = 401, .reason = "Unauthorized", .body = "Authentication error", .content_type = "text/plain"},
       {"Cloudflare rejected the credential request: HTTP 401 Unauthorized — Authentication error"}},
      {"401 whose body breaks off",
       {.status = 401, .reason = "Unauthorized", .body = "partial", .content_type = "text/plain",
        .break_off_body = true},
       {"Cloudflare rejected the credential request: HTTP 401 Unauthorized — "}},
      {"an unknown status", {.status = 599, .reason = "Whatever", .body = ""},
       {"Cloudflare rejected the credential request: HTTP 599 <unknown status code> — "}},
      {"an empty server list", {.status = 200, .reason = "OK", .body = R"({"iceServers":[]})"},
       {"Cloudflare returned no ICE servers — check TURN_KEY_ID is a Realtime TURN key, not some other kind of "
        "API key"}},
      {"no iceServers key", {.status = 200, .reason = "OK", .body = "{}"},
       {"Cloudflare returned no ICE servers — check TURN_KEY_ID is a Realtime TURN key, not some other kind of "
        "API key"}},
      {"iceServers not an array", {.status = 200, .reason = "OK", .body = R"({"iceServers":{}})"},
       {"parsing Cloudflare's response"}},
      {"a body that breaks off", {.status = 200, .reason = "OK", .body = "{", .break_off_body = true},
       {"parsing Cloudflare's response"}},
  };
  for (const auto& c : cases) {
    stub_.respond_with(c.response);
    FakeProbe probe(report(1, true, {"1.2.3.4:5"}));
    auto out = run(env_, probe, api());
    ASSERT_FALSE(out.status) << c.name;
    const auto& chain = out.status.error().chain();
    // Stops the test before the next line could step past the end of a shorter chain.
    ASSERT_GE(chain.size(), c.chain_start.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain_start.size()), c.chain_start) << c.name;
    EXPECT_TRUE(probe.calls.empty()) << c.name;
    EXPECT_EQ(out.lines, (std::vector<std::string>{"", "minting TURN credentials from Cloudflare Realtime TURN..."}))
        << c.name;
  }
}

TEST_F(CredentialApiRun, AServerTheSystemDoesNotTrustIsNeverAsked) {
  // Without the injected CA the stub's certificate is refused: the agent verifies the peer.
  FakeProbe probe(report(1, true, {"1.2.3.4:5"}));
  // Only the CA differs from the fixture's api(), so the failure comes from the certificate and
  // not from the address.
  auto out = run(env_, probe, {stub_.origin() + "/v1/turn/keys", std::nullopt});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "calling the Cloudflare Realtime TURN API");
  EXPECT_GE(out.status.error().chain().size(), 2u);
  // With no request recorded, the bearer token did not reach the unverified server.
  EXPECT_TRUE(stub_.requests().empty());
}

// A refused connection gets the same outer message as a refused certificate, since neither yields
// an HTTP response.
TEST(CredentialApiUnreachable, AClosedPortFailsWithTheCallingContext) {
  uint16_t port;
  { test_support::HttpsStub gone; port = gone.port(); }  // a port that was just closed
  FakeProbe probe(report(1, true, {"1.2.3.4:5"}));
  auto out = run({"id", "tok", "", ""}, probe, {"https://127.0.0.1:" + std::to_string(port) + "/v1/turn/keys", ""});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "calling the Cloudflare Realtime TURN API");
  EXPECT_TRUE(probe.calls.empty());
}

// ---- the probe's report ----

TEST(ProbeReport, PrintsTheCountsAndEachRelayAddress) {
  // The blank first and last lines set the counts apart from the text around them in a full run.
  EXPECT_EQ(turn::report_lines(report(2, false, {})),
            (std::vector<std::string>{"", "candidates gathered : 2", "public address seen : no",
                                      "relay allocated     : NO", ""}));
  EXPECT_EQ(turn::report_lines(report(7, true, {"a:1", "b:2"})),
            (std::vector<std::string>{"", "candidates gathered : 7", "public address seen : yes",
                                      "relay allocated     : YES", "  relay address     : a:1",
                                      "  relay address     : b:2", ""}));
}

// The threads are joined before the last four candidates are added, so the total is fixed whatever
// the interleaving: 4 * 250 + 4 = 1004. A lost update would lower it.
TEST(SharedReport, CountsEveryCandidateAndKeepsRelayOrder) {
  turn::SharedReport shared;
  std::vector<std::thread> handlers;
  for (int t = 0; t < 4; ++t)
    handlers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) shared.add_candidate(turn::CandidateType::Host, "10.0.0.1", 5000);
    });
  for (auto& h : handlers) h.join();
  shared.add_candidate(turn::CandidateType::PeerReflexive, "10.0.0.2", 1);
  shared.add_candidate(turn::CandidateType::Relay, "203.0.113.9", 49170);
  shared.add_candidate(turn::CandidateType::ServerReflexive, "198.51.100.4", 40000);
  shared.add_candidate(turn::CandidateType::Relay, "2001:db8::1", 49171);
  auto r = shared.snapshot();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->candidates, 1004u);
  EXPECT_TRUE(r->public_address_seen);
  EXPECT_TRUE(r->relay_allocated);
  // Only relay candidates are listed. Address and port are joined with a colon, and an IPv6
  // address gets no brackets.
  EXPECT_EQ(r->relay_addresses, (std::vector<std::string>{"203.0.113.9:49170", "2001:db8::1:49171"}));
}

// After mark_damaged() an update must return quietly, and snapshot() gives an error although a
// relay was recorded earlier, so a partial report is not taken for a result.
TEST(SharedReport, ADamagedReportSkipsUpdatesAndIsAnError) {
  turn::SharedReport shared;
  shared.add_candidate(turn::CandidateType::Relay, "1.1.1.1", 1);
  shared.mark_damaged();
  shared.add_candidate(turn::CandidateType::Relay, "2.2.2.2", 2);
  auto r = shared.snapshot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "report mutex poisoned");
}

}  // namespace
