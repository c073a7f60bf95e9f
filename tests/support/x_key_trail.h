// Where each key went on a test's X server, told when a test fails: every key and button the server
// takes from its devices with the window that had the keyboard focus then (or the one under the
// pointer, where the focus lets the pointer choose), every core delivery of one to a client's window,
// and every change of the focus (the requests that set it, core focus events), each window with its
// top-level and that one's maker (_NET_WM_PID, WM_CLASS, title). A key that a test types and that never
// arrives shows whether it went to a window other than the one meant. (The server records no XInput 2
// delivery, the way GTK takes keys, so for GTK's windows the focus at the press tells where it went.)
//
// It records through the server's RECORD extension on connections and a thread of its own, and stops
// and closes them when it goes; a server that ends first only ends the recording.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace test_support {

class XKeyTrail {
 public:
  // Starts recording on `display` (":N"). Nothing, with a reason in *error, when the server cannot be
  // reached or has no RECORD extension.
  static std::unique_ptr<XKeyTrail> start(const std::string& display, std::string* error);
  ~XKeyTrail();
  XKeyTrail(const XKeyTrail&) = delete;
  XKeyTrail& operator=(const XKeyTrail&) = delete;

  // What was recorded so far, one event a line, oldest first.
  std::string told() const;

  // Called by the recording with each piece of recorded protocol (RECORD's category, the id base of
  // the client it came from or went to, the bytes).
  void take(int category, unsigned long client, const unsigned char* data, unsigned long bytes);

  struct Connections;  // Xlib's, kept out of this header

 private:
  explicit XKeyTrail(std::unique_ptr<Connections> x);
  void record();
  std::string key_text(unsigned keycode);
  std::string where_it_goes(bool button);
  std::string window_text(unsigned long window);
  void add(std::string line);

  std::unique_ptr<Connections> x_;
  std::unordered_map<unsigned long, std::string> windows_;  // recording thread only
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t left_out_ = 0;
  int wake_[2] = {-1, -1};  // written to end the recording
  std::thread thread_;
};

}  // namespace test_support
