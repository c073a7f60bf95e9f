// "--ai-diagnose" in process: fake probes for the machine, a loopback stub for the analysis service.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "ai/redact/redact.h"
#include "main/ai_diagnose.h"
#include "main/error_report.h"
#include "support/await.h"
#include "support/https_stub.h"

namespace {

namespace asio = boost::asio;
using devices::Finding;
using devices::Severity;
using devices::android::AdbDevice;
using devices::android::AndroidReport;
using devices::serial::SerialPortEntry;
using devices::serial::SerialProbe;

const std::string kKey = "sk-ant-inprocess-KEY-77a1";

template <typename T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

struct Phone {
  AdbDevice device;
  std::vector<Finding> findings;
};

// What the fake machine holds; an absent inventory is one that could not be read.
struct Machine {
  std::optional<devices::Inventory> inventory = devices::Inventory{};
  std::vector<Phone> phones;
  std::vector<SerialProbe> serial;  // one port each; a probe of an unlisted port fails
  std::vector<std::string> failing_ports;
};

devices::InventoryDevice device(std::string name, std::optional<devices::ProblemDetails> problem = std::nullopt) {
  devices::InventoryDevice d;
  d.name = std::move(name);
  d.health.state = problem ? devices::HealthState::Problem : devices::HealthState::Ok;
  d.health.problem = std::move(problem);
  return d;
}

diagnostics::Probes probes_of(const Machine& m) {
  diagnostics::Probes p;
  p.enumerate_devices = [inv = m.inventory]() -> common::Result<devices::Inventory> {
    if (!inv) return common::Error("SetupDiGetClassDevs: could not open the device list");
    return *inv;
  };
  p.list_android_devices = [phones = m.phones] {
    std::vector<AdbDevice> list;
    for (const auto& phone : phones) list.push_back(phone.device);
    return ready<common::Result<std::vector<AdbDevice>>>(std::move(list));
  };
  p.diagnose_android_device = [phones = m.phones](AdbDevice d) {
    AndroidReport report{d};
    for (const auto& phone : phones)
      if (phone.device.serial == d.serial) report.findings = phone.findings;
    return ready(std::move(report));
  };
  p.list_serial_ports = [m]() -> common::Result<std::vector<SerialPortEntry>> {
    std::vector<SerialPortEntry> ports;
    for (const auto& probe : m.serial) ports.push_back(SerialPortEntry{probe.port});
    for (const auto& name : m.failing_ports) ports.push_back(SerialPortEntry{name});
    return ports;
  };
  p.probe_serial_port = [serial = m.serial](const std::string& port,
                                            std::uint64_t window) -> common::Result<SerialProbe> {
    EXPECT_EQ(window, 2u);
    for (const auto& probe : serial)
      if (probe.port == port) return probe;
    return common::Error("could not open the port");
  };
  return p;
}

SerialProbe serial_probe(std::string port, std::string text, std::vector<Finding> findings) {
  SerialProbe p;
  p.port = std::move(port);
  p.baud = 115200;
  p.text = std::move(text);
  p.findings = std::move(findings);
  return p;
}

struct Run {
  common::Status status;
  std::string out;
  int key_lookups = 0;
};

Run run(const Machine& machine, std::vector<std::string> args, std::optional<std::string> key,
        const test_support::HttpsStub* stub = nullptr, std::optional<std::string> ca = std::nullopt) {
  Run r;
  app::AiDiagnoseContext context;
  context.probes = probes_of(machine);
  context.args = std::move(args);
  context.api_key = [key, &r] {
    ++r.key_lookups;
    return key;
  };
  // Never the real service: without a stub, a closed loopback port.
  context.endpoint.base_url = stub ? stub->origin() : "https://127.0.0.1:9";
  context.endpoint.ca_pem = ca ? ca : stub ? std::optional<std::string>(stub->ca_pem()) : std::nullopt;
  context.print = [&r](std::string_view text) { r.out += text; };
  r.status = test_support::await(app::ai_diagnose(context));
  return r;
}

size_t scalar_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string ready_block(const ai::redact::Evidence& evidence, const std::string& removed) {
  auto prompt = ai::redact::prepare_prompt(evidence).first;
  return "  Ready to analyse: " + evidence.subject + "\n  " + std::to_string(evidence.findings.size()) +
         " finding(s), " + std::to_string(evidence.sections.size()) + " log excerpt(s)\n  " +
         std::to_string(scalar_count(prompt)) + " characters would be sent to Anthropic's API.\n" +
         "  Redaction removed: " + removed + "\n\n";
}

const std::string kNoKeyText =
    "  No API key is set, so nothing was sent.\n"
    "\n"
    "  The findings above came from local rules and need no key. Deeper\n"
    "  analysis — correlating them and naming one root cause — does:\n"
    "\n"
    "    set ZORV_ANTHROPIC_API_KEY=sk-ant-api03-...\n"
    "    velkarion-connect-agent --ai-diagnose --yes\n"
    "\n";

const std::string kNotSentText =
    "  Nothing has been sent. Re-run with --yes to send the above for analysis:\n"
    "\n"
    "    velkarion-connect-agent --ai-diagnose --yes\n"
    "\n"
    "  To see exactly what would be sent first:\n"
    "\n"
    "    velkarion-connect-agent --ai-diagnose --show-prompt\n"
    "\n";

const std::string kClosing =
    "  These are recommendations. Nothing was executed, and this agent will\n"
    "  never carry out a suggested step on its own.\n"
    "\n";

std::string rule() {
  std::string s = "  ";
  for (int i = 0; i < 58; ++i) s += "═";
  return s;
}

// Two faulty PC devices, a tablet without a model, and a board whose capture is only white space.
Machine busy_machine() {
  Machine m;
  m.inventory = devices::Inventory{
      {device("Keyboard"),
       device("CP2102 USB to UART", devices::ProblemDetails{28, "No driver is installed.", "The driver is missing.", "x"}),
       device("Gerät", devices::ProblemDetails{43, "Windows stopped it.", "It reported a failure.", "y"})},
      2};
  m.phones.push_back({AdbDevice{"R52N", devices::android::AdbState::Device, std::nullopt, std::nullopt},
                      {Finding::make(Severity::Warning, "Airplane mode is on", "The setting is 1.", "Turn it off.")}});
  m.serial.push_back(serial_probe("/dev/ttyUSB0", " \r\n\t \n",
                                  {Finding::make(Severity::Info, "Nothing legible", "Only noise was heard.", "")}));
  m.failing_ports.push_back("/dev/ttyUSB1");
  return m;
}

ai::redact::Evidence busy_evidence() {
  ai::redact::Evidence e;
  e.subject = "2 faulty device(s) on this PC; Android device R52N; serial device on /dev/ttyUSB0";
  e.findings = {
      Finding::make(Severity::Warning, "CP2102 USB to UART (problem code 28)", "No driver is installed. The driver is missing.", ""),
      Finding::make(Severity::Warning, "Gerät (problem code 43)", "Windows stopped it. It reported a failure.", ""),
      Finding::make(Severity::Warning, "Airplane mode is on", "The setting is 1.", "Turn it off."),
      Finding::make(Severity::Info, "Nothing legible", "Only noise was heard.", ""),
  };
  return e;
}

const std::string kBusyCollected =
    "\n  Collecting evidence...\n"
    "    PC devices      : 3 attached, 2 faulty\n"
    "    Android R52N        : 1 finding(s)\n"
    "    Serial /dev/ttyUSB0 : 1 finding(s)\n"
    "\n";

TEST(AiDiagnoseMode, NothingToDiagnoseSendsNothingAndLooksUpNoKey) {
  test_support::HttpsStub stub;
  Machine clean;
  clean.inventory = devices::Inventory{{device("Keyboard"), device("Mouse")}, 0};
  auto r = run(clean, {"--ai-diagnose", "--yes"}, kKey, &stub);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "\n  Collecting evidence...\n"
            "    PC devices      : 2 attached, 0 faulty\n"
            "\n"
            "  Nothing to diagnose — no faults were found on this machine or on\n"
            "  anything attached to it.\n"
            "\n");
  EXPECT_EQ(r.key_lookups, 0);
  EXPECT_TRUE(stub.requests().empty());
}

TEST(AiDiagnoseMode, SourcesGiveTheSubjectFindingsAndExcerptsAndNoKeyIgnoresTheFlags) {
  auto r = run(busy_machine(), {"--ai-diagnose", "--yes", "--show-prompt"}, std::nullopt);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, kBusyCollected + ready_block(busy_evidence(), "nothing identifying was found") + kNoKeyText);
}

TEST(AiDiagnoseMode, WithAKeyButNoYesItOnlyHintsAndShowsThePromptOnRequest) {
  test_support::HttpsStub stub;
  Machine m;
  m.inventory.reset();  // an inventory that cannot be read leaves out its line
  m.serial.push_back(serial_probe("COM3", "\nuser ann@example.com\npassword: hunter2\ntoken=abc\n",
                                  {Finding::make(Severity::Critical, "Brown-out", "The board resets.", "")}));
  ai::redact::Evidence e;
  e.subject = "serial device on COM3";
  e.findings = m.serial[0].findings;
  e.sections = {{"serial output from COM3", m.serial[0].text}};
  const std::string head = "\n  Collecting evidence...\n    Serial COM3         : 1 finding(s)\n\n" +
                           ready_block(e, "1 email address, 2 credentials");

  auto plain = run(m, {"--ai-diagnose"}, kKey, &stub);
  ASSERT_TRUE(plain.status);
  EXPECT_EQ(plain.out, head + kNotSentText);

  auto shown = run(m, {"--show-prompt", "--ai-diagnose"}, kKey, &stub);
  ASSERT_TRUE(shown.status);
  const std::string prompt = ai::redact::prepare_prompt(e).first;
  EXPECT_EQ(shown.out, head + kNotSentText + "  ── begin ──\n" + prompt + "\n  ── end ──\n\n");
  EXPECT_NE(prompt.find("--- serial output from COM3 ---\nuser [email]\npassword=[redacted]\ntoken=[redacted]\n"),
            std::string::npos);
  EXPECT_EQ(shown.out.find("hunter2"), std::string::npos);
  EXPECT_TRUE(stub.requests().empty());
}

std::string diagnosis_answer(const nlohmann::json& diagnosis) {
  nlohmann::json body = {{"content", {{{"type", "text"}, {"text", diagnosis.dump()}}}}, {"stop_reason", "end_turn"}};
  return body.dump();
}

TEST(AiDiagnoseMode, WithYesItSendsTheRedactedPromptAndPrintsTheAnswer) {
  test_support::HttpsStub stub;
  stub.respond_with({.status = 200,
                     .reason = "OK",
                     .body = diagnosis_answer({{"summary", "Install the converter's driver."},
                                               {"root_cause", "The CP2102 driver is missing."},
                                               {"confidence", "medium"},
                                               {"steps",
                                                {{{"action", "Replug the cable"}, {"why", "Cheap"}, {"risk", "safe"}},
                                                 {{"action", "Install the driver"}, {"why", "It is missing"}, {"risk", "caution"}},
                                                 {{"action", "Reflash the board"}, {"why", "Last resort"}, {"risk", "destructive"}}}},
                                               {"unknowns", {"Which firmware runs", "The cable's state"}}})});
  auto r = run(busy_machine(), {"--ai-diagnose", "--show-prompt", "--yes"}, kKey, &stub);
  ASSERT_TRUE(r.status) << r.status.error().to_string();
  EXPECT_EQ(r.out, kBusyCollected + ready_block(busy_evidence(), "nothing identifying was found") +
                       "  Analysing...\n"
                       "\n" +
                       rule() +
                       "\n"
                       "  Install the converter's driver.\n"
                       "\n"
                       "  Root cause (Medium confidence):\n"
                       "    The CP2102 driver is missing.\n"
                       "\n"
                       "  What to do, cheapest and safest first:\n"
                       "    1. [safe] Replug the cable\n"
                       "       Cheap\n"
                       "    2. [CAUTION] Install the driver\n"
                       "       It is missing\n"
                       "    3. [DESTRUCTIVE] Reflash the board\n"
                       "       Last resort\n"
                       "\n"
                       "  Not determinable from this evidence:\n"
                       "    - Which firmware runs\n"
                       "    - The cable's state\n"
                       "\n" +
                       kClosing);
  EXPECT_EQ(r.key_lookups, 2);
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("x-api-key"), kKey);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0]["content"], ai::redact::prepare_prompt(busy_evidence()).first);
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
}

TEST(AiDiagnoseMode, AnAnswerWithoutStepsOrUnknownsGoesStraightToTheClosing) {
  test_support::HttpsStub stub;
  stub.respond_with({.status = 200,
                     .reason = "OK",
                     .body = diagnosis_answer({{"summary", "S"},
                                               {"root_cause", "R"},
                                               {"confidence", "high"},
                                               {"steps", nlohmann::json::array()},
                                               {"unknowns", nlohmann::json::array()}})});
  auto r = run(busy_machine(), {"--ai-diagnose", "--yes"}, kKey, &stub);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.out.ends_with("  Analysing...\n\n" + rule() + "\n  S\n\n  Root cause (High confidence):\n    R\n\n" +
                              kClosing))
      << r.out;
}

TEST(AiDiagnoseMode, AFailedRequestIsTheModesErrorWithItsCauses) {
  test_support::HttpsStub stub;
  test_support::HttpsStub other;
  auto r = run(busy_machine(), {"--ai-diagnose", "--yes"}, kKey, &stub, other.ca_pem());
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.out.ends_with("  Analysing...\n")) << r.out;
  std::string report = app::format_error_report(r.status.error());
  EXPECT_EQ(report.rfind("Error: calling the Claude API\n\nCaused by:\n    ", 0), 0u) << report;
  EXPECT_EQ(report.find(kKey), std::string::npos);

  stub.respond_with({.status = 401, .reason = "Unauthorized", .body = R"({"error":"invalid x-api-key"})"});
  auto refused = run(busy_machine(), {"--ai-diagnose", "--yes"}, kKey, &stub);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().chain(),
            std::vector<std::string>{R"(the Claude API returned 401 Unauthorized: {"error":"invalid x-api-key"})"});
}

}  // namespace
