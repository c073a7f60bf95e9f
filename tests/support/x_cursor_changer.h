// An X client that keeps changing the pointer's image, as a program with animated colour cursors
// would: every `period` the root window gets a new square colour cursor of `size` pixels, numbered
// from 1 up, each filled with the colour 0xRRGGBB = its number. Windows without a cursor of their own
// (the tests' windows) show the root's. Runs on a connection and a thread of its own until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace test_support {

class XCursorChanger {
 public:
  XCursorChanger(const std::string& display, int size, std::chrono::milliseconds period);
  ~XCursorChanger();
  XCursorChanger(const XCursorChanger&) = delete;
  XCursorChanger& operator=(const XCursorChanger&) = delete;

  bool connected() const { return display_ != nullptr; }
  // Changes the period from the next change on.
  void set_period(std::chrono::milliseconds period) { period_ms_ = static_cast<int>(period.count()); }
  // Stops changing; the last cursor stays. Returns its number.
  std::uint32_t stop();

 private:
  void run();

  void* display_ = nullptr;  // Display*; Xlib stays out of this header
  int size_;
  std::atomic<int> period_ms_;
  std::atomic<std::uint32_t> last_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
