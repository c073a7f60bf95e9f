// The device inventory, the serial port listing and the boot-log probe over wine's real SetupAPI and
// comm API. The USB serial adapter is a fixture device made with SetupDiCreateDeviceInfoW; the serial
// ports are socat pty pairs that run.sh maps into the prefix before its wineserver starts:
// COM5 (probed) with COM6 (the board's end, written here), COM8 (probed, quiet) with COM9 (held
// here, silent). No port of this machine is ever opened.
#include "wine/wine_support.h"  // windows.h, ahead of the SetupAPI headers

#include <devguid.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "devices/inventory.h"
#include "devices/serial.h"
#include "devices/windows_enum.h"

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kFixtureInstance = L"USB\\VID_0403&PID_6001\\FT7FIXTURE";
constexpr const char* kFixtureId = "USB\\VID_0403&PID_6001\\FT7FIXTURE";
constexpr const char* kFixtureName = "USB Serial Port (COM7)";
constexpr const char* kFixtureMaker = "FTDI";

bool set_text_property(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property, const std::wstring& text) {
  return SetupDiSetDeviceRegistryPropertyW(set, &data, property, reinterpret_cast<const BYTE*>(text.c_str()),
                                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// An FTDI FT232R adapter on COM7 as its driver would leave it: a present device of the Ports class
// with its hardware ID, friendly name, manufacturer and the port name in its hardware key. Removed
// again at the end.
class FixtureSerialAdapter {
 public:
  FixtureSerialAdapter() {
    set_ = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    if (set_ == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "SetupDiCreateDeviceInfoList failed with " << GetLastError();
      return;
    }
    data_.cbSize = sizeof data_;
    if (!SetupDiCreateDeviceInfoW(set_, kFixtureInstance, &GUID_DEVCLASS_PORTS, L"USB Serial Port", nullptr, 0,
                                  &data_) ||
        !SetupDiRegisterDeviceInfo(set_, &data_, 0, nullptr, nullptr, nullptr)) {
      ADD_FAILURE() << "could not create the fixture device: " << GetLastError();
      return;
    }
    registered_ = true;
    // A multi-string: each ID ends in a NUL, the list in one more.
    const std::wstring hardware_ids = std::wstring(L"USB\\VID_0403&PID_6001&REV_0600") + L'\0' +
                                      L"USB\\VID_0403&PID_6001" + L'\0' + L'\0';
    const bool ids_set =
        SetupDiSetDeviceRegistryPropertyW(set_, &data_, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(hardware_ids.data()),
                                          static_cast<DWORD>(hardware_ids.size() * sizeof(wchar_t)));
    EXPECT_TRUE(ids_set) << GetLastError();
    EXPECT_TRUE(set_text_property(set_, data_, SPDRP_FRIENDLYNAME, L"USB Serial Port (COM7)")) << GetLastError();
    EXPECT_TRUE(set_text_property(set_, data_, SPDRP_MFG, L"FTDI")) << GetLastError();
    HKEY key = SetupDiCreateDevRegKeyW(set_, &data_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    if (key == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "SetupDiCreateDevRegKeyW failed with " << GetLastError();
      return;
    }
    const std::wstring port = L"COM7";
    EXPECT_EQ(RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                             static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ~FixtureSerialAdapter() {
    if (registered_) SetupDiRemoveDevice(set_, &data_);
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }
  FixtureSerialAdapter(const FixtureSerialAdapter&) = delete;
  FixtureSerialAdapter& operator=(const FixtureSerialAdapter&) = delete;

 private:
  HDEVINFO set_ = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA data_{};
  bool registered_ = false;
};

TEST(Devices, TheFixtureAdapterIsASerialDeviceOnCom7) {
  FixtureSerialAdapter adapter;
  auto inventory = devices::windows_enum::enumerate_devices();
  ASSERT_TRUE(inventory) << inventory.error().to_string();
  const devices::InventoryDevice* found = nullptr;
  for (const auto& device : inventory->devices)
    if (device.id == kFixtureId) found = &device;
  ASSERT_NE(found, nullptr) << "the fixture is not among " << inventory->devices.size() << " devices";
  EXPECT_EQ(found->name, kFixtureName);
  EXPECT_EQ(found->kind, devices::DeviceKind::Serial);
  EXPECT_EQ(found->port, std::optional<std::string>("COM7"));
  EXPECT_EQ(found->manufacturer, std::optional<std::string>(kFixtureMaker));
  EXPECT_EQ(found->vendor_id, std::optional<std::uint16_t>(0x0403));
  EXPECT_EQ(found->product_id, std::optional<std::uint16_t>(0x6001));
  EXPECT_EQ(found->serial_number, std::optional<std::string>("FT7FIXTURE"));
  // wine reports every device node without status flags or problem.
  EXPECT_EQ(found->health.state, devices::HealthState::Ok);
  EXPECT_EQ(found->capabilities, (std::vector{devices::Capability::ReadLogs, devices::Capability::Probe}));
  // wine's own devices are listed beside it.
  EXPECT_GT(inventory->devices.size(), 1u);
}

TEST(Devices, ThePortListingNamesCom7WithItsChip) {
  FixtureSerialAdapter adapter;
  auto ports = devices::serial::list_ports();
  ASSERT_TRUE(ports) << ports.error().to_string();
  const devices::serial::SerialPortEntry* com7 = nullptr;
  for (const auto& entry : *ports)
    if (entry.port_name == "COM7") com7 = &entry;
  ASSERT_NE(com7, nullptr);
  EXPECT_EQ(com7->chip, std::optional<std::string>("FTDI FT232R"));
  EXPECT_EQ(com7->vid, std::optional<std::uint16_t>(0x0403));
  EXPECT_EQ(com7->pid, std::optional<std::uint16_t>(0x6001));
  EXPECT_EQ(com7->product, std::optional<std::string>(kFixtureName));
  // The ports run.sh mapped come from the SERIALCOMM map alone: a name and nothing else.
  for (const auto& entry : *ports)
    if (entry.port_name == "COM5") EXPECT_EQ(entry, devices::serial::SerialPortEntry{.port_name = "COM5"});
}

// The board's end of a pty pair, opened through wine's comm API.
class BoardEnd {
 public:
  explicit BoardEnd(const wchar_t* port) {
    handle_ = CreateFileW(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "could not open " << GetLastError();
  }
  ~BoardEnd() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  BoardEnd(const BoardEnd&) = delete;
  BoardEnd& operator=(const BoardEnd&) = delete;
  bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
  void write(const std::string& text) {
    DWORD written = 0;
    WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

const std::string kPowerOn =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "entry 0x400805e4\r\n";

TEST(Devices, TheProbeHearsWhatTheBoardWritesOnCom5) {
  BoardEnd board(L"\\\\.\\COM6");
  ASSERT_TRUE(board.open());
  std::atomic<bool> stop{false};
  // A board that keeps printing, so every listen of the sweep and the final one hear it.
  std::thread writer([&] {
    while (!stop) {
      board.write(kPowerOn);
      std::this_thread::sleep_for(200ms);
    }
  });
  auto probe = devices::serial::probe_port("COM5", 1);
  stop = true;
  writer.join();
  ASSERT_TRUE(probe) << probe.error().to_string();
  EXPECT_EQ(probe->port, "COM5");
  EXPECT_EQ(probe->baud, 115200u);
  EXPECT_EQ(probe->legibility, 1.0f);
  EXPECT_EQ(probe->platform, devices::serial::BoardFamily::Esp32);
  EXPECT_NE(probe->text.find("rst:0x1 (POWERON_RESET),boot:0x13"), std::string::npos) << probe->text;
  bool power_on = false;
  for (const auto& f : probe->findings) power_on = power_on || f.title == "Power-on reset";
  EXPECT_TRUE(power_on);
}

TEST(Devices, AQuietPortGivesNothingWithinTheWindow) {
  BoardEnd board(L"\\\\.\\COM9");  // held open and silent
  ASSERT_TRUE(board.open());
  const auto start = std::chrono::steady_clock::now();
  auto heard = devices::serial::read_port("COM8", 115200, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(heard) << heard.error().to_string();
  EXPECT_EQ(*heard, "");
  EXPECT_GE(took, 1s);
  auto probe = devices::serial::probe_port("COM8", 1);
  ASSERT_TRUE(probe) << probe.error().to_string();
  EXPECT_EQ(probe->text, "");
  EXPECT_EQ(probe->baud, 115200u);
  ASSERT_EQ(probe->findings.size(), 1u);
  EXPECT_EQ(probe->findings[0].title, "The device is not transmitting");
}

}  // namespace
