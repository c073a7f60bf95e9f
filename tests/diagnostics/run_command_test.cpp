// The diagnostics commands over fake probes: which operations each runs, the exact report texts, and
// what the technician is shown when an operation fails.
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devices/android.h"
#include "devices/apple.h"
#include "diagnostics/report_json.h"
#include "diagnostics/run_command.h"
#include "diagnostics/system_drive.h"
#include "support/await.h"

namespace {

namespace asio = boost::asio;
using devices::Finding;
using devices::Severity;
using devices::android::AdbDevice;
using devices::android::AdbState;
using devices::android::AndroidReport;
using devices::serial::SerialPortEntry;
using devices::serial::SerialProbe;
using diagnostics::DiagnosticsCommand;
using diagnostics::Probes;

template <typename T>
common::Result<T> ok(T value) {
  return value;
}

template <typename T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

// Every operation fails the test when called: a case sets only the ones its command may use.
Probes strict() {
  Probes p;
  p.enumerate_devices = []() -> common::Result<devices::Inventory> {
    ADD_FAILURE() << "enumerate_devices called";
    return common::Error("unexpected");
  };
  p.find_platform_tool = [](std::string_view) -> std::optional<std::string> {
    ADD_FAILURE() << "find_platform_tool called";
    return std::nullopt;
  };
  p.list_android_devices = [] {
    ADD_FAILURE() << "list_android_devices called";
    return ready<common::Result<std::vector<AdbDevice>>>(common::Error("unexpected"));
  };
  p.diagnose_android_device = [](AdbDevice d) {
    ADD_FAILURE() << "diagnose_android_device called";
    return ready(AndroidReport{std::move(d)});
  };
  p.list_serial_ports = []() -> common::Result<std::vector<SerialPortEntry>> {
    ADD_FAILURE() << "list_serial_ports called";
    return common::Error("unexpected");
  };
  p.probe_serial_port = [](const std::string&, std::uint64_t) -> common::Result<SerialProbe> {
    ADD_FAILURE() << "probe_serial_port called";
    return common::Error("unexpected");
  };
  p.read_recent_faults = []() -> common::Result<std::vector<devices::windows_events::EventRecord>> {
    ADD_FAILURE() << "read_recent_faults called";
    return common::Error("unexpected");
  };
  p.system_drive_finding = []() -> common::Result<std::optional<Finding>> {
    ADD_FAILURE() << "system_drive_finding called";
    return common::Error("unexpected");
  };
  p.scan_network = [] {
    ADD_FAILURE() << "scan_network called";
    return ready<common::Result<std::vector<devices::network::Neighbour>>>(common::Error("unexpected"));
  };
  return p;
}

common::Result<std::string> run(DiagnosticsCommand command, Probes probes) {
  return test_support::await(diagnostics::run_command(command, std::move(probes)));
}

devices::Inventory inventory_of(std::vector<devices::InventoryDevice> devices, std::size_t attention = 0) {
  return devices::Inventory{std::move(devices), attention};
}

devices::InventoryDevice apple_device(std::string name, std::uint16_t product) {
  devices::InventoryDevice d;
  d.id = "USB\\VID_05AC&PID_" + std::to_string(product);
  d.name = std::move(name);
  d.kind = devices::DeviceKind::AppleMobile;
  d.health.state = devices::HealthState::Ok;
  d.vendor_id = devices::apple::kAppleVendorId;
  d.product_id = product;
  return d;
}

devices::Inventory sample_inventory() {
  devices::InventoryDevice board;
  board.id = "USB\\VID_2341&PID_0043\\85734323";
  board.name = "Arduino Uno (COM3)";
  board.kind = devices::DeviceKind::Serial;
  board.health = devices::Health{devices::HealthState::Problem,
                                 devices::ProblemDetails{28, "Code 28 \"no driver\"", "No driver", "Install it"}};
  board.manufacturer = "Arduino LLC";
  board.vendor_id = 0x2341;
  board.product_id = 0x0043;
  board.serial_number = "85734323";
  board.port = "COM3";
  board.driver = "usbser";
  board.capabilities = {devices::Capability::Probe, devices::Capability::Flash};
  devices::InventoryDevice mouse;
  mouse.id = "ROOT\\HID\\0000";
  mouse.name = "Maus — HID";
  mouse.kind = devices::DeviceKind::HumanInterface;
  mouse.health.state = devices::HealthState::Ok;
  devices::InventoryDevice hub;
  hub.id = "USB\\ROOT_HUB30";
  hub.name = "Hub";
  hub.kind = devices::DeviceKind::Usb;
  hub.health.state = devices::HealthState::Disabled;
  hub.capabilities = {devices::Capability::ReadLogs};
  return inventory_of({board, mouse, hub}, 1);
}

SerialProbe probe_of(std::string port, std::uint32_t baud, float legibility, devices::serial::BoardFamily family,
                     std::string text) {
  return SerialProbe{std::move(port), baud, legibility, family, std::move(text), {}};
}

std::vector<std::pair<std::string, std::string>> severities_and_titles(const std::string& json) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : nlohmann::json::parse(json)) out.emplace_back(f["severity"], f["title"]);
  return out;
}

common::Error layered(std::string cause, std::string outer) { return common::Error(std::move(cause)).context(outer); }

struct Case {
  std::string name;
  DiagnosticsCommand command;
  std::function<void(Probes&)> setup;
  bool ok;
  std::string text;
};

}  // namespace

TEST(RunCommand, ReportsAndErrorsOfEachCommand) {
  const std::string unauthorized_finding =
      Finding::to_json({*devices::android::state_finding(AdbState::Unauthorized)});
  const std::vector<Case> cases = {
      {"inventory without devices", DiagnosticsCommand::Inventory,
       [](Probes& p) { p.enumerate_devices = [] { return ok(inventory_of({})); }; }, true,
       R"j({"devices":[],"attention_count":0})j"},
      {"inventory: a problem device with every optional, plain ones with none", DiagnosticsCommand::Inventory,
       [](Probes& p) { p.enumerate_devices = [] { return ok(sample_inventory()); }; }, true,
       R"j({"devices":[{"id":"USB\\VID_2341&PID_0043\\85734323","name":"Arduino Uno (COM3)","kind":"serial",)j"
       R"j("health":{"state":"problem","code":28,"summary":"Code 28 \"no driver\"","likely_cause":"No driver",)j"
       R"j("suggested_action":"Install it"},"manufacturer":"Arduino LLC","vendor_id":9025,"product_id":67,)j"
       R"j("serial_number":"85734323","port":"COM3","driver":"usbser","capabilities":["probe","flash"]},)j"
       R"j({"id":"ROOT\\HID\\0000","name":"Maus — HID","kind":"human_interface","health":{"state":"ok"},)j"
       R"j("capabilities":[]},{"id":"USB\\ROOT_HUB30","name":"Hub","kind":"usb","health":{"state":"disabled"},)j"
       R"j("capabilities":["read_logs"]}],"attention_count":1})j"},
      {"inventory: only the outermost context of a failure", DiagnosticsCommand::Inventory,
       [](Probes& p) {
         p.enumerate_devices = [] {
           return common::Result<devices::Inventory>(
               layered("Access is denied. (os error 5)", "SetupDiGetClassDevs: could not open the device list"));
         };
       },
       false, "SetupDiGetClassDevs: could not open the device list"},

      {"android without adb", DiagnosticsCommand::Android,
       [](Probes& p) { p.find_platform_tool = [](std::string_view) { return std::optional<std::string>(); }; },
       false, std::string(diagnostics::kNoPlatformTools)},
      {"android with nothing attached", DiagnosticsCommand::Android,
       [](Probes& p) {
         p.find_platform_tool = [](std::string_view tool) { return std::optional<std::string>("/opt/" + std::string(tool)); };
         p.list_android_devices = [] { return ready(ok(std::vector<AdbDevice>{})); };
       },
       true, "[]"},
      {"android: an authorised and an unauthorized device, in list order", DiagnosticsCommand::Android,
       [](Probes& p) {
         p.find_platform_tool = [](std::string_view) { return std::optional<std::string>("/opt/adb"); };
         p.list_android_devices = [] {
           return ready(ok(std::vector<AdbDevice>{{"R58M123", AdbState::Device, "SM_G991B", "o1s"},
                                                              {"FA7AB1", AdbState::Unauthorized, {}, {}}}));
         };
         p.diagnose_android_device = [](AdbDevice d) {
           AndroidReport r{d};
           if (d.state == AdbState::Unauthorized) {
             r.findings.push_back(*devices::android::state_finding(d.state));
           } else {
             r.manufacturer = "samsung";
             r.android_version = "14";
             r.security_patch = "2026-06-01";
             r.build_id = "UP1A.231005";
             r.installed_apps = 212;
             r.findings.push_back(Finding::make(Severity::Info, "Battery", "Fine", ""));
           }
           return ready(std::move(r));
         };
       },
       true,
       R"j([{"device":{"serial":"R58M123","state":"device","model":"SM_G991B","device":"o1s"},"manufacturer":"samsung",)j"
       R"j("android_version":"14","security_patch":"2026-06-01","build_id":"UP1A.231005","installed_apps":212,)j"
       R"j("findings":[{"severity":"info","title":"Battery","detail":"Fine","action":""}]},)j"
       R"j({"device":{"serial":"FA7AB1","state":"unauthorized"},"findings":)j" +
           unauthorized_finding + "}]"},
      {"android: a device without model or device name", DiagnosticsCommand::Android,
       [](Probes& p) {
         p.find_platform_tool = [](std::string_view) { return std::optional<std::string>("/opt/adb"); };
         p.list_android_devices = [] {
           return ready(ok(std::vector<AdbDevice>{{"0123456789ABCDEF", AdbState::Device, {}, {}}}));
         };
         p.diagnose_android_device = [](AdbDevice d) { return ready(AndroidReport{std::move(d)}); };
       },
       true, R"j([{"device":{"serial":"0123456789ABCDEF","state":"device"},"findings":[]}])j"},
      {"android: a failed listing", DiagnosticsCommand::Android,
       [](Probes& p) {
         p.find_platform_tool = [](std::string_view) { return std::optional<std::string>("/opt/adb"); };
         p.list_android_devices = [] {
           return ready(common::Result<std::vector<AdbDevice>>(layered("No such file or directory", "running /opt/adb")));
         };
       },
       false, "running /opt/adb"},

      {"serial without ports", DiagnosticsCommand::Serial,
       [](Probes& p) { p.list_serial_ports = [] { return ok(std::vector<SerialPortEntry>{}); }; }, true,
       "[]"},
      {"serial: a busy port is left out; legibility 0.0, 1.0 and 0.7", DiagnosticsCommand::Serial,
       [](Probes& p) {
         p.list_serial_ports = [] {
           return ok(std::vector<SerialPortEntry>{{"COM1"}, {"COM2"}, {"COM3"}, {"COM4"}});
         };
         p.probe_serial_port = [](const std::string& port, std::uint64_t) -> common::Result<SerialProbe> {
           using devices::serial::BoardFamily;
           if (port == "COM1") return probe_of(port, 115200, 0.0f, BoardFamily::ArduinoLike, "");
           if (port == "COM2") return layered("Device or resource busy", "opening COM2 at 9600 baud");
           if (port == "COM3") return probe_of(port, 115200, 1.0f, BoardFamily::Esp32, "rst:0x1 (POWERON_RESET)\r\n");
           return probe_of(port, 9600, 0.7f, BoardFamily::UBoot, "U-Boot \"2024\"");
         };
       },
       true,
       R"j([{"port":"COM1","baud":115200,"legibility":0.0,"platform":"arduino_like","text":"","findings":[]},)j"
       R"j({"port":"COM3","baud":115200,"legibility":1.0,"platform":"esp32","text":"rst:0x1 (POWERON_RESET)\r\n",)j"
       R"j("findings":[]},{"port":"COM4","baud":9600,"legibility":0.7,"platform":"u_boot","text":"U-Boot \"2024\"",)j"
       R"j("findings":[]}])j"},
      {"serial: a failed listing", DiagnosticsCommand::Serial,
       [](Probes& p) {
         p.list_serial_ports = [] {
           return common::Result<std::vector<SerialPortEntry>>(layered("no /sys/class/tty", "enumerating serial ports"));
         };
       },
       false, "enumerating serial ports"},
      {"serial: a probe that throws fails the job", DiagnosticsCommand::Serial,
       [](Probes& p) {
         p.list_serial_ports = [] { return ok(std::vector<SerialPortEntry>{{"COM1"}}); };
         p.probe_serial_port = [](const std::string&, std::uint64_t) -> common::Result<SerialProbe> {
           throw std::runtime_error("the port vanished");
         };
       },
       false, "the serial probing job failed: the port vanished"},

      {"event_log without faults, the drive below 85 %", DiagnosticsCommand::EventLog,
       [](Probes& p) {
         p.read_recent_faults = [] { return ok(std::vector<devices::windows_events::EventRecord>{}); };
         p.system_drive_finding = [] { return diagnostics::drive_finding({100, 50, 50}); };
       },
       true, "[]"},
      {"event_log: a failed drive check adds nothing", DiagnosticsCommand::EventLog,
       [](Probes& p) {
         p.read_recent_faults = [] { return ok(std::vector<devices::windows_events::EventRecord>{}); };
         p.system_drive_finding = [] { return diagnostics::drive_finding({0, 0, 0}); };
       },
       true, "[]"},
      {"event_log: a read that throws fails the job", DiagnosticsCommand::EventLog,
       [](Probes& p) {
         p.read_recent_faults = []() -> common::Result<std::vector<devices::windows_events::EventRecord>> {
           throw std::runtime_error("the event log service stopped");
         };
       },
       false, "the event-log job failed: the event log service stopped"},

      {"apple with a normally running iPhone", DiagnosticsCommand::Apple,
       [](Probes& p) {
         p.enumerate_devices = [] { return ok(inventory_of({apple_device("Apple iPhone", 0x12A8)})); };
       },
       true, "[]"},
      {"apple: an enumeration failure", DiagnosticsCommand::Apple,
       [](Probes& p) {
         p.enumerate_devices = [] {
           return common::Result<devices::Inventory>(layered("os error 5", "SetupDiGetClassDevs: could not open the device list"));
         };
       },
       false, "SetupDiGetClassDevs: could not open the device list"},

      {"network: only the outermost context of a failure", DiagnosticsCommand::Network,
       [](Probes& p) {
         p.scan_network = [] {
           return ready(common::Result<std::vector<devices::network::Neighbour>>(
               layered("GetIpNetTable failed with error 5", "reading the ARP cache")));
         };
       },
       false, "reading the ARP cache"},
      {"an operation that throws outside a job", DiagnosticsCommand::Network,
       [](Probes& p) {
         p.scan_network = []() -> asio::awaitable<common::Result<std::vector<devices::network::Neighbour>>> {
           throw std::runtime_error("no sockets left");
         };
       },
       false, "the network command failed: no sockets left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probes probes = strict();
    c.setup(probes);
    auto result = run(c.command, probes);
    ASSERT_EQ(result.has_value(), c.ok) << (c.ok ? result.error().to_string() : *result);
    EXPECT_EQ(c.ok ? *result : result.error().to_string(), c.text);
  }
}

TEST(RunCommand, EventLogSortsTheDriveFindingAfterTheFaultsOfItsSeverity) {
  Probes p = strict();
  p.read_recent_faults = [] {
    return ok(std::vector<devices::windows_events::EventRecord>{
        {"Application Error", "2026-08-01T10:00:00Z", "app.exe crashed", 1000},
        {"Service Control Manager", "2026-08-02T10:00:00Z", "Spooler stopped", 7031},
    });
  };
  p.system_drive_finding = [] { return diagnostics::drive_finding({1000, 100, 100}); };  // 90 % used
  auto result = run(DiagnosticsCommand::EventLog, p);
  ASSERT_TRUE(result) << result.error().to_string();
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(severities_and_titles(*result),
            (std::vector<Row>{{"warning", "A service crashed"},
                              {"warning", "An application crashed"},
                              {"warning", "The system drive is getting full"}}));
  EXPECT_EQ(nlohmann::json::parse(*result).back()["fix"], (nlohmann::json{{"kind", "clear_temp_files"}}));

  // A critical drive goes ahead of warning faults: the list is sorted, not merely appended to.
  p.system_drive_finding = [] { return diagnostics::drive_finding({1000, 10, 10}); };
  result = run(DiagnosticsCommand::EventLog, p);
  ASSERT_TRUE(result);
  EXPECT_EQ(severities_and_titles(*result).front(), (Row{"critical", "The system drive is nearly full"}));
}

TEST(RunCommand, AppleNamesEachDeviceInAModeWithAFindingAndKeepsInventoryOrder) {
  Probes p = strict();
  p.enumerate_devices = [] {
    devices::InventoryDevice keyboard;
    keyboard.name = "Keyboard";
    keyboard.kind = devices::DeviceKind::HumanInterface;
    keyboard.vendor_id = 0x046D;
    keyboard.product_id = 0x1281;  // a recovery id, but not Apple's vendor
    return ok(inventory_of({apple_device("Zed's iPad", 0x1227), keyboard, apple_device("Apple iPhone", 0x12A8),
                                        apple_device("X", 0x1281)}));
  };
  auto result = run(DiagnosticsCommand::Apple, p);
  ASSERT_TRUE(result) << result.error().to_string();
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(severities_and_titles(*result), (std::vector<Row>{{"warning", "Zed's iPad: The device is in DFU mode"},
                                                              {"warning", "X: The device is in recovery mode"}}));
}

TEST(RunCommand, NetworkWithAnEmptyCacheIsTheSingleInfoFinding) {
  Probes p = strict();
  p.scan_network = [] { return ready(ok(std::vector<devices::network::Neighbour>{})); };
  auto result = run(DiagnosticsCommand::Network, p);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(severities_and_titles(*result),
            (std::vector<std::pair<std::string, std::string>>{{"info", "No other devices found on the network"}}));
  EXPECT_EQ(nlohmann::json::parse(*result)[0]["action"], "");
}

// Probing and the event-log read block for seconds: they must run on the blocking pool, each port
// with the 2-second window, while listing and the drive check stay on the calling task.
TEST(RunCommand, BlockingWorkRunsOnThePoolAndTheRestOnTheCallingTask) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    void note(std::string call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
      threads.push_back(std::this_thread::get_id());
    }
  };
  auto seen = std::make_shared<Seen>();
  Probes p = strict();
  p.list_serial_ports = [seen] {
    seen->note("list");
    return ok(std::vector<SerialPortEntry>{{"COM1"}, {"COM2"}});
  };
  p.probe_serial_port = [seen](const std::string& port, std::uint64_t window) -> common::Result<SerialProbe> {
    seen->note(port + " " + std::to_string(window));
    return probe_of(port, 115200, 1.0f, devices::serial::BoardFamily::ArduinoLike, "");
  };
  p.read_recent_faults = [seen] {
    seen->note("read");
    return ok(std::vector<devices::windows_events::EventRecord>{});
  };
  p.system_drive_finding = [seen]() -> common::Result<std::optional<Finding>> {
    seen->note("drive");
    return std::optional<Finding>();
  };

  ASSERT_TRUE(run(DiagnosticsCommand::Serial, p));
  ASSERT_TRUE(run(DiagnosticsCommand::EventLog, p));
  ASSERT_EQ(seen->calls, (std::vector<std::string>{"list", "COM1 2", "COM2 2", "read", "drive"}));
  // The calling task runs on the test's runtime worker, which is this thread.
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(seen->threads[0], here);
  EXPECT_NE(seen->threads[1], here);
  EXPECT_EQ(seen->threads[1], seen->threads[2]) << "one job probes every port";
  EXPECT_NE(seen->threads[3], here);
  EXPECT_EQ(seen->threads[4], here);
}

TEST(ReportJson, FloatsInTheirShortestFormThatReadsBack) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"}, {1.0f, "1.0"}, {0.7f, "0.7"}, {0.85f, "0.85"}, {1.0f / 3.0f, "0.33333334"}, {2.0f, "2.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(diagnostics::float_json(value), text) << value;
}
