// An X client that keeps part of the desktop changing as a user's programs would: on a connection of
// its own, a square the height of `band` moves `step` pixels along it every `period`, over the band's
// dark background, until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace test_support {

struct MovingBlock {
  int x = 0, y = 0, width = 0, height = 0;  // the band on the root window; the square is height x height
  int step = 10;
  std::chrono::milliseconds period{10};
};

class XAnimator {
 public:
  XAnimator(const std::string& display, MovingBlock block);
  ~XAnimator();
  XAnimator(const XAnimator&) = delete;
  XAnimator& operator=(const XAnimator&) = delete;

  void stop();
  // The display was opened (the animation ran).
  bool connected() const { return connected_; }

 private:
  void run(const std::string& display, MovingBlock block);

  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

}  // namespace test_support
