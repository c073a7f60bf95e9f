#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.h"
#include "turn/credentials.h"
#include "turn/ice_server_compare.h"

namespace {

using turn::SourceKind;
using turn::TurnEnvironment;

TEST(ChooseSource, KeyPairWinsOnlyWhenBothCountAsSet) {
  struct Case {
    const char* name;
    TurnEnvironment env;
    bool help;  // expect the help text
    SourceKind kind;
  };
  const Case cases[] = {
      {"both key values set", {"id", "tok", "turn:a", "s"}, false, SourceKind::Api},
      {"key id of three spaces", {"   ", "tok", "turn:a", "s"}, false, SourceKind::SharedSecret},
      {"token of a non-breaking space", {"id", "\u00a0", "turn:a", "s"}, false, SourceKind::SharedSecret},
      {"key id not valid Unicode (read as absent)", {std::nullopt, "tok", "turn:a", "s"}, false,
       SourceKind::SharedSecret},
      {"only the token, no URL list", {std::nullopt, "tok", "", "s"}, true, SourceKind::Api},
      {"URL list of blanks and commas", {std::nullopt, std::nullopt, " , ,,\t", "s"}, true, SourceKind::Api},
      {"no secret", {std::nullopt, std::nullopt, "turn:a", ""}, true, SourceKind::Api},
      {"secret of one space is a secret", {std::nullopt, std::nullopt, "turn:a", " "}, false,
       SourceKind::SharedSecret},
      {"nothing set", {}, true, SourceKind::Api},
  };
  for (const auto& c : cases) {
    auto chosen = turn::choose_source(c.env);
    if (c.help) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error().chain().size(), 1u) << c.name;
      EXPECT_EQ(chosen.error().message(), turn::help_text()) << c.name;
      continue;
    }
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->kind, c.kind) << c.name;
  }
}

TEST(ChooseSource, ValuesAreUsedExactlyAsGiven) {
  auto api = turn::choose_source({" id ", "\ttok", "", ""});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->api.key_id, " id ");
  EXPECT_EQ(api->api.api_token, "\ttok");

  auto shared = turn::choose_source({std::nullopt, std::nullopt, " ,  turn:1.2.3.4:3478  ,,", " s "});
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->shared.urls, std::vector<std::string>{"turn:1.2.3.4:3478"});
  EXPECT_EQ(shared->shared.secret, " s ");
}

TEST(ChooseSource, HelpTextIsTheFiveLineMessage) {
  EXPECT_EQ(turn::help_text(),
            "set TURN_KEY_ID and TURN_KEY_API_TOKEN first — the same Cloudflare Realtime TURN secrets "
            "`worker/wrangler.toml` uses.\n\n"
            "  TURN_KEY_ID=<id> TURN_KEY_API_TOKEN=<token> velkarion-connect-agent --turn-test\n\n"
            "  (Still on the legacy coturn server instead? Set ZORV_TURN_URLS and ZORV_TURN_SECRET — the same "
            "values `turnserver.conf` uses — and this falls back to that check automatically.)");
}

TEST(Environment, ReadsTheFourVariablesWithTheUnicodeRule) {
  setenv("TURN_KEY_ID", "\xff\xfe", 1);  // not UTF-8: treated as absent
  setenv("TURN_KEY_API_TOKEN", "tok", 1);
  setenv("ZORV_TURN_URLS", "turn:a,turn:b", 1);
  setenv("ZORV_TURN_SECRET", "\xc3", 1);  // a cut UTF-8 sequence: read as empty
  auto env = TurnEnvironment::from_process();
  for (const char* name : {"TURN_KEY_ID", "TURN_KEY_API_TOKEN", "ZORV_TURN_URLS", "ZORV_TURN_SECRET"}) unsetenv(name);
  EXPECT_EQ(env.key_id, std::nullopt);
  EXPECT_EQ(env.api_token, "tok");
  EXPECT_EQ(env.urls, "turn:a,turn:b");
  EXPECT_EQ(env.secret, "");
}

// The credential checked against the openssl command, computed with no code of ours.
std::string openssl_hmac_base64(const std::string& secret, const std::string& message) {
  test_support::TempDir dir;
  auto r = test_support::run_process(
      "/bin/sh", {"-c", "printf '%s' \"$MSG\" | openssl dgst -sha1 -hmac \"$KEY\" -binary | openssl base64 -A"},
      {.env = {{"MSG", message}, {"KEY", secret}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(RestScheme, UserNameAndCredentialMatchCoturnsScheme) {
  EXPECT_EQ(turn::rest_username(1700000000), "1700000600:turn-test");
  EXPECT_EQ(turn::rest_username(-5), "600:turn-test");  // a clock before the epoch counts as 0

  for (std::string secret : {"s3cret", " ", "a much longer shared secret with ünïcode and spaces"}) {
    std::string user = turn::rest_username(1700000000);
    std::string credential = turn::rest_credential(secret, user);
    EXPECT_EQ(credential.size(), 28u);
    EXPECT_EQ(credential, openssl_hmac_base64(secret, user)) << "secret '" << secret << "'";
    EXPECT_EQ(turn::rest_credential(secret, user), credential);  // stable for the same inputs
  }
  // Test vector of RFC 2202, case 2, in Base64.
  EXPECT_EQ(turn::rest_credential("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
}

TEST(RestScheme, OneServerWithTheListAndTheMintedPair) {
  auto server = turn::rest_ice_server({{"turn:a:3478", "turns:b:5349"}, "k"}, 100);
  EXPECT_EQ(server.urls, (std::vector<std::string>{"turn:a:3478", "turns:b:5349"}));
  EXPECT_EQ(server.username, "700:turn-test");
  EXPECT_EQ(server.credential, turn::rest_credential("k", "700:turn-test"));
}

TEST(CredentialApiRequest, UrlEscapesOnlySlashesOfTheKeyId) {
  EXPECT_EQ(turn::credential_url("https://h/v1/turn/keys", "ab/c/d e%"),
            "https://h/v1/turn/keys/ab%2Fc%2Fd e%/credentials/generate-ice-servers");
  EXPECT_EQ(turn::base_host(turn::kCredentialApiBase), "rtc.live.cloudflare.com");
  EXPECT_EQ(turn::base_host("https://127.0.0.1:8443/v1/turn/keys"), "127.0.0.1");
}

TEST(CredentialApiResponse, ReadsIceServersWithTheRecordRules) {
  struct Case {
    const char* body;
    bool ok;
    size_t servers;
  };
  const Case cases[] = {
      {R"({"iceServers":[{"urls":["stun:a","turn:b"],"username":"u","credential":"c"}],"other":1})", true, 1},
      {R"({})", true, 0},
      {R"({"iceServers":[{"username":"u"}]})", true, 1},  // no urls: an empty list
      {R"({"iceServers":{}})", false, 0},
      {R"({"iceServers":null})", false, 0},
      {R"({"iceServers":[{"urls":"turn:a"}]})", false, 0},  // one string in place of the array
      {R"({"iceServers":[{"urls":["turn:a"],"username":null}]})", false, 0},
      {R"({"iceServers":[],"iceServers":[]})", false, 0},  // a repeated key
      {R"([])", false, 0},
      {R"(not json)", false, 0},
  };
  for (const auto& c : cases) {
    auto servers = turn::parse_ice_servers_response(c.body);
    EXPECT_EQ(servers.has_value(), c.ok) << c.body;
    if (servers && c.ok) {
      EXPECT_EQ(servers->size(), c.servers) << c.body;
    }
  }
  auto servers = turn::parse_ice_servers_response(
      R"({"iceServers":[{"urls":["stun:a","turn:b"],"username":"u","credential":"c","x":true}]})");
  ASSERT_TRUE(servers);
  EXPECT_EQ((*servers)[0], (signaling::IceServer{{"stun:a", "turn:b"}, "u", "c"}));
}

}  // namespace
