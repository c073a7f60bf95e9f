// The ticket link against a loopback HTTPS stub: the ticket id from the arguments, the link password,
// the exact request, and what each answer leaves in the log, the credentials file and the window.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/json.h"
#include "common/runtime.h"
#include "config/credentials.h"
#include "support/https_stub.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "ticket_link/ticket_link.h"
#include "unattended/password.h"

namespace ticket_link {
namespace {

using test_support::HttpsStub;
using test_support::StubResponse;

// A ticket URL wins over "--ticket" wherever it stands: with "--ticket T-1" before a URL for T-3
// the result is T-3. A URL whose id is empty once trimmed is skipped, so a later URL or the option
// can still supply one. The option is stricter: its first occurrence decides, and a blank value
// there gives nothing even when a second "--ticket" follows.
TEST(TicketIdFromArgs, Cases) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"agent.exe", "velkarionconnect://ticket/T-42//"}, "T-42"},
      {{"agent.exe", "velkarionconnect://ticket/ T-7 /"}, "T-7"},
      {{"agent.exe", "velkarionconnect://ticket/", "--ticket", "T-9"}, "T-9"},
      {{"agent.exe", "velkarionconnect://ticket///", "velkarionconnect://ticket/T-2//"}, "T-2"},
      {{"agent.exe", "--ticket", "T-1", "velkarionconnect://ticket/T-3"}, "T-3"},
      {{"agent.exe", "--ticket"}, std::nullopt},
      {{"agent.exe", "--ticket", "   ", "--ticket", "T-5"}, std::nullopt},
      {{"agent.exe", "--ticket", " T-6 ", "--ticket", "T-5"}, "T-6"},
      {{"agent.exe", "VELKARIONCONNECT://TICKET/T-8"}, std::nullopt},
      {{"agent.exe", "--ticket=T-8"}, std::nullopt},
      {{"agent.exe"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Brackets around each argument keep blank ones visible in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(ticket_id_from_args(c.args), c.expected) << shown;
  }
}

// Passwords are generated afresh, so one sample would prove little. Each must also satisfy the
// rules for unattended passwords, because the link stores its hash as the unattended one.
TEST(LinkPassword, ThousandFromTheAlphabetPassTheUnattendedRules) {
  for (int i = 0; i < 1000; ++i) {
    std::string password = generate_password();
    ASSERT_EQ(password.size(), 16u);
    ASSERT_EQ(password.find_first_not_of(kPasswordAlphabet), std::string::npos) << password;
    ASSERT_TRUE(unattended::validate_password(password)) << password;
  }
}

// Returns the raw file text, so tests can check how keys are written and not just what the loader
// makes of them. A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Takes its arguments by value, so the coroutine frame owns them for as long as the link is
// suspended.
boost::asio::awaitable<int> linked(std::string ticket, std::string device, config::SharedHeldCredentials held,
                                   LinkOptions options) {
  co_await link_ticket(std::move(ticket), std::move(device), std::move(held), std::move(options));
  co_return 0;
}

class TicketLink : public ::testing::Test {
 protected:
  // Also called directly by the refused-link test to put the starting record back between cases,
  // so everything set here must bear being set again.
  void SetUp() override {
    path = std::filesystem::path(dir.path()) / "credentials.json";
    config::Credentials c;
    c.device_id = "123456789";
    c.device_secret = "s3cret";
    // A starting hash that no test's password produced; the refused-link test compares against it
    // to see that the link replaced it.
    c.unattended_hash = "$argon2id$v=19$m=19456,t=2,p=1$b2xkc2FsdA$b2xkaGFzaA";
    ASSERT_TRUE(config::save_credentials(c, path));
    held = std::make_shared<config::HeldCredentials>(path);
    options.api.base_url = stub.origin();
    options.api.ca_pem = stub.ca_pem();
    options.open_window = [this](const std::string& ticket) { windows.push_back(ticket); };
    // Read when the link asks, so a test may set the username after SetUp, provided it does so
    // before run_link.
    options.username = [this] { return username; };
  }

  // Blocks until the link coroutine has finished, so tests can inspect the requests, file, log and
  // windows straight afterwards without waiting. The options are copied at the call; changes to
  // them must come first.
  void run_link() {
    common::Runtime runtime(1, 4);
    runtime.block_on(linked("T-1", "123456789", held, options));
  }

  // The password is generated inside the link, so the request body is where a test learns it. With
  // no request recorded, at(0) throws and the test fails.
  std::string sent_password() const {
    auto body = common::json::Json::parse(stub.requests().at(0).body);
    return body["data"]["password"].get<std::string>();
  }

  HttpsStub stub;
  test_support::TempDir dir;
  std::filesystem::path path;
  config::SharedHeldCredentials held;
  LinkOptions options;
  // Ticket ids passed to open_window, in call order; empty means that no window was asked for.
  std::vector<std::string> windows;
  std::optional<std::string> username;
  test_support::LogCapture log;
};

TEST_F(TicketLink, AcceptedLinkSendsTheExactRequestAndRecordsRecovery) {
  username = "ada";
  stub.respond_with(StubResponse{200, "OK", "{}"});
  run_link();

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/velkarionLinkTicketDevice");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  // An allow-list: any header beyond these four fails the test.
  for (const auto& [name, value] : r.headers)
    EXPECT_TRUE(name == "host" || name == "accept" || name == "content-type" || name == "content-length") << name;
  std::string password = sent_password();
  // Compared as text, which also pins the key order and the absence of spaces.
  EXPECT_EQ(r.body, R"({"data":{"deviceId":"123456789","password":")" + password + R"(","ticketId":"T-1"}})");

  auto saved = config::load_credentials(path);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->unattended_hash);
  // Argon2 hashes are salted, so the stored hash is checked by verifying the password, not by
  // hashing again and comparing.
  EXPECT_TRUE(unattended::verify_password(password, *saved->unattended_hash));
  EXPECT_EQ(saved->recovery_ticket_id, "T-1");
  EXPECT_EQ(saved->recovery_username, "ada");
  EXPECT_EQ(saved->device_secret, "s3cret");
  // The agent's held copy is the saved record: admission checks the link password from now on.
  EXPECT_EQ(held->current(), saved);
  EXPECT_EQ(windows, std::vector<std::string>{"T-1"});

  auto info = log.with_message("linked this device to its support ticket");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "velkarion_connect_agent::ticket_link");
  EXPECT_EQ(info[0].field("ticket_id"), "T-1");
  EXPECT_EQ(info[0].field("device_id"), "123456789");
  EXPECT_EQ(log.text().find(password), std::string::npos);
}

// A 204 with an empty body counts as success too. The missing username leaves its key out of the
// file altogether, rather than writing null.
TEST_F(TicketLink, WithoutUsernameTheFileHasNoRecoveryUsernameKey) {
  stub.respond_with(StubResponse{204, "No Content", ""});
  run_link();
  std::string text = read_text(path);
  EXPECT_NE(text.find("\"recovery_ticket_id\": \"T-1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("recovery_username"), std::string::npos) << text;
  EXPECT_EQ(windows.size(), 1u);
}

// The new hash is saved even though the backend refuses, while the recovery ticket is recorded on
// success alone.
TEST_F(TicketLink, RefusedLinksKeepTheNewHashAndOpenNothing) {
  struct Case {
    StubResponse response;
    std::string err;
  };
  // The second case shows that the reason phrase comes from the status code, not from the server:
  // 599 has no standard phrase, so "Whatever" does not appear in the error.
  const std::vector<Case> cases = {
      {{404, "Not Found", "no such ticket", "text/plain"},
       "velkarionLinkTicketDevice returned 404 Not Found: no such ticket"},
      {{599, "Whatever", "odd", "text/plain"}, "velkarionLinkTicketDevice returned 599 <unknown status code>: odd"},
  };
  for (const auto& c : cases) {
    // Restores the original hash, so each case compares against a known record; the log and window
    // list would otherwise carry over from the case before.
    SetUp();
    log.clear();
    windows.clear();
    auto before = config::load_credentials(path);
    stub.respond_with(c.response);
    run_link();
    auto warns = log.with_message("could not link this device to its support ticket");
    ASSERT_EQ(warns.size(), 1u) << c.err;
    EXPECT_EQ(warns[0].field("err"), c.err);
    EXPECT_EQ(warns[0].field("ticket_id"), "T-1");
    auto after = config::load_credentials(path);
    ASSERT_TRUE(after && after->unattended_hash);
    EXPECT_NE(after->unattended_hash, before->unattended_hash);
    EXPECT_FALSE(after->recovery_ticket_id);
    EXPECT_TRUE(windows.empty());
  }
}

TEST_F(TicketLink, AnEchoedPasswordNeverReachesTheLog) {
  StubResponse echo{400, "Bad Request", "you sent: ", "text/plain"};
  // The stub sends the request body back after its own text, which puts the password into the
  // error message. The expected text shows it masked as "***" with the rest intact.
  echo.echo_request = true;
  stub.respond_with(echo);
  run_link();
  std::string password = sent_password();
  auto warns = log.with_message("could not link this device to its support ticket");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("err"), R"(velkarionLinkTicketDevice returned 400 Bad Request: you sent: {"data":{"deviceId":"123456789","password":"***","ticketId":"T-1"}})");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(TicketLink, SilentBackendEndsWithTheCallingError) {
  // Short, so that the stalled answer ends the call quickly.
  options.deadline = std::chrono::milliseconds(500);
  stub.respond_with({.stall_before_head = true});
  run_link();
  auto warns = log.with_message("could not link this device to its support ticket");
  ASSERT_EQ(warns.size(), 1u);
  // Just the start is compared; what follows the colon is the transport's own wording.
  EXPECT_EQ(warns[0].field("err").rfind("calling velkarionLinkTicketDevice: ", 0), 0u) << warns[0].field("err");
  EXPECT_TRUE(windows.empty());
}

// The hash takes a while; a registration saved meanwhile keeps its new identity and gains the hash.
TEST_F(TicketLink, ARegistrationDuringTheHashIsKept) {
  stub.respond_with(StubResponse{200, "OK", "{}"});
  // Carries no unattended hash, so the one found in the file afterwards must have come from the
  // link.
  config::Credentials registration;
  registration.device_id = "555000111";
  registration.device_secret = "new-secret";
  // Saving from inside the hash step places the registration exactly between the link's start and
  // its own save. A link that wrote back a record read earlier would restore device 123456789 and
  // fail here.
  options.hash_password = [&](const std::string& password) {
    EXPECT_TRUE(held->save(registration));
    return unattended::hash_password(password);
  };
  run_link();
  auto saved = config::load_credentials(path);
  ASSERT_TRUE(saved && saved->unattended_hash);
  EXPECT_EQ(saved->device_id, "555000111");
  EXPECT_EQ(saved->device_secret, "new-secret");
  EXPECT_TRUE(unattended::verify_password(sent_password(), *saved->unattended_hash));
  EXPECT_EQ(saved->recovery_ticket_id, "T-1");
  EXPECT_EQ(held->current(), saved);
}

// The file is removed after the held copy was built, and the link must still stop before calling
// the backend. It must not create a file either, as that would hold a hash without a device
// identity.
TEST_F(TicketLink, NoCredentialsSendsNothing) {
  std::filesystem::remove(path);
  run_link();
  auto warns = log.with_message("could not link this device to its support ticket");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("err"), "no credentials on disk yet to attach unattended access to");
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ticket_link
