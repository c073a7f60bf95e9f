// The real port code over socat pseudo-terminal pairs: the agent opens one end, the test writes to and
// reads from the other. No port of this machine is touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "devices/serial.h"
#include "diagnostics/serial_task.h"
#include "support/process.h"

namespace {

using namespace devices::serial;
using namespace std::chrono_literals;

const std::string kPowerOn =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "configsip: 0, SPIWP:0xee\r\nmode:DIO, clock div:1\r\nentry 0x400805e4\r\n";

// A socat pty pair: `agent` is the end under test, the test holds `board`.
class PtyPair {
 public:
  PtyPair()
      : agent((std::filesystem::path(dir_.path()) / "agent").string()),
        board_path_((std::filesystem::path(dir_.path()) / "board").string()),
        socat_("/usr/bin/socat", {"pty,link=" + agent + ",raw,echo=0", "pty,link=" + board_path_ + ",raw,echo=0"}) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(std::filesystem::exists(agent) && std::filesystem::exists(board_path_)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    board = ::open(board_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~PtyPair() {
    if (board >= 0) ::close(board);
  }
  void kill_socat() { socat_.send_signal(SIGKILL); }

  // Writes all of `text` to the board's end (waiting while the pty is full).
  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(board, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{board, POLLOUT, 0};
        if (::poll(&p, 1, 200) <= 0) return;
      }
    }
  }
  // Whether anything arrives at the board's end within `wait`.
  bool board_heard_anything(std::chrono::milliseconds wait) {
    pollfd p{board, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::read(board, &c, 1) > 0;
  }

 private:
  test_support::TempDir dir_;

 public:
  const std::string agent;

 private:
  const std::string board_path_;
  test_support::ChildProcess socat_;

 public:
  int board = -1;
};

// Writes `text` every `period` until stopped.
class Writer {
 public:
  Writer(PtyPair& pty, std::string text, std::chrono::milliseconds period)
      : thread_([&pty, text = std::move(text), period, this] {
          while (!stop_) {
            pty.write(text);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Writer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SerialPty, AnEsp32PowerOnLogIsHeardAndNothingIsSent) {
  PtyPair pty;
  ASSERT_GE(pty.board, 0);
  common::Result<SerialProbe> probe = common::Error("not run");
  {
    Writer writer(pty, kPowerOn, 300ms);
    probe = probe_port(pty.agent, 1);
  }
  ASSERT_TRUE(probe) << probe.error().to_string();
  EXPECT_EQ(probe->baud, 115200u);
  EXPECT_EQ(probe->legibility, 1.0f);
  EXPECT_EQ(probe->platform, BoardFamily::Esp32);
  EXPECT_NE(probe->text.find("rst:0x1 (POWERON_RESET)"), std::string::npos);
  bool power_on = false;
  for (const auto& f : probe->findings) power_on = power_on || f.title == "Power-on reset";
  EXPECT_TRUE(power_on);
  EXPECT_FALSE(pty.board_heard_anything(300ms));
}

TEST(SerialPty, AFloodIsCutOffBeforeTheWindowEnds) {
  PtyPair pty;
  ASSERT_GE(pty.board, 0);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(4096, 'x');
    while (!stop) pty.write(chunk);
  });
  const auto start = std::chrono::steady_clock::now();
  auto heard = read_port(pty.agent, 921600, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  flood.join();
  ASSERT_TRUE(heard) << heard.error().to_string();
  EXPECT_GT(heard->size(), kCaptureLimit);
  EXPECT_LE(heard->size(), kCaptureLimit + kReadSize);
  EXPECT_LT(took, 60s);
}

TEST(SerialPty, AHeldPortCannotBeOpened) {
  PtyPair pty;
  ASSERT_GE(pty.board, 0);
  const std::vector<SerialPortEntry> ports = {{pty.agent}};
  {
    SCOPED_TRACE("a port being listened to");
    auto held = open_platform_port(pty.agent, 115200);
    ASSERT_TRUE(held) << held.error().to_string();
    auto probe = probe_port(pty.agent, 1);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message(), "opening " + pty.agent + " at 115200 baud");
    EXPECT_TRUE(diagnostics::serial_task(ports).empty());
  }
  {
    SCOPED_TRACE("a port another program holds with flock");
    const int fd = ::open(pty.agent.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto probe = probe_port(pty.agent, 1);
    ::close(fd);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message(), "opening " + pty.agent + " at 115200 baud");
  }
  // Once released, the port opens again: no failed attempt left it held.
  EXPECT_TRUE(open_platform_port(pty.agent, 115200));
}

TEST(SerialPty, TheOtherEndGoingAwayIsAReadError) {
  PtyPair pty;
  ASSERT_GE(pty.board, 0);
  std::promise<void> opened;
  ListenEnv env;
  env.open = [&](const std::string& name, std::uint32_t baud) {
    auto port = open_platform_port(name, baud);
    opened.set_value();
    return port;
  };
  auto listen = std::async(std::launch::async, [&] { return read_port(pty.agent, 115200, 30s, env); });
  ASSERT_EQ(opened.get_future().wait_for(10s), std::future_status::ready);
  pty.write("half a line");
  ::close(pty.board);
  pty.board = -1;
  pty.kill_socat();
  ASSERT_EQ(listen.wait_for(20s), std::future_status::ready);
  auto heard = listen.get();
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().message(), "reading from the serial port");
}

TEST(SerialPty, A74880BoardIsHeardAtItsRate) {
  PtyPair pty;
  ASSERT_GE(pty.board, 0);
  Writer writer(pty, "tick\r\n", 50ms);
  // A window of many ticks: the relay between the two ends may be held up on a busy machine.
  auto heard = read_port(pty.agent, 74880, 3s);
  ASSERT_TRUE(heard) << heard.error().to_string();
  EXPECT_NE(heard->find("tick\r\n"), std::string::npos);
}

}  // namespace
