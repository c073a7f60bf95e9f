// An in-process WebSocket server on 127.0.0.1 for the connection task's tests, plain or TLS, written on
// Boost.Beast. Each accepted connection follows a scripted mode; the test observes the opening request,
// the messages and control frames received, and can push frames to the current connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/channel.h"

namespace signaling::testing {

// A throw-away CA and a server certificate for 127.0.0.1 / localhost, made with the openssl tool.
struct TestPki {
  std::string dir;
  std::string ca_pem;       // the root, as text
  std::string server_cert;  // file paths
  std::string server_key;
  static const TestPki& get();  // made once per test program
};

enum class Mode {
  Normal,         // accept, record everything, stay open
  CloseAtOnce,    // accept, then send Close at once
  Reject403,      // answer the upgrade with 403 Forbidden
  BadAccept,      // 101 with a wrong Sec-WebSocket-Accept
  Subprotocol,    // 101 naming a subprotocol
  ResetOnData,    // accept, read nothing, reset the TCP connection once data piles up
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
};

class TestServer {
 public:
  // `modes[i]` serves connection i; the last mode serves every later one.
  explicit TestServer(std::vector<Mode> modes, bool tls = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }

  // Frames pushed to the newest open connection (dropped when none is open).
  void send_text(std::string text);
  void send_binary(std::string data);
  void send_ping(std::string payload);
  // One text message written as exactly these frames (the server fragments nothing of its own).
  void send_text_frames(std::vector<std::string> frames);

  // Waits up to 30 s for `pred` over the recorded state; false on time-out.
  bool wait_until(const std::function<bool()>& pred);

  // Recorded state; read under lock() or through wait_until.
  struct Record {
    std::vector<Request> requests;
    std::vector<std::vector<std::string>> messages;  // text messages per accepted connection
    std::vector<std::vector<std::string>> pings;     // ping payloads per accepted connection
    std::vector<std::string> pongs;                  // pong payloads, any connection
    int accepted = 0;
    int open = 0;  // connections that take pushed frames
  };
  // Waits until `n` connections have been ready to take pushed frames.
  bool wait_open(int n) {
    return wait_until([&] { return snapshot().open >= n; });
  }
  Record snapshot();

 private:
  struct Command {
    enum Kind { Text, Binary, Ping, Frames } kind;
    std::string data;
    std::vector<std::string> frames;
  };
  template <typename Stream>
  friend struct ServerSession;

  void accept_loop();
  static boost::asio::awaitable<void> accept_connections(TestServer& server);
  static boost::asio::awaitable<void> serve_tls(TestServer& server, boost::asio::ip::tcp::socket socket, Mode mode);

  // Declared before the I/O objects: pending server coroutines use them while they are destroyed.
  std::mutex mutex_;
  Record record_;
  common::Sender<Command> current_;  // the newest open connection's command queue
  int connection_count_ = 0;
  std::vector<Mode> modes_;
  bool tls_;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  uint16_t port_ = 0;
  std::thread thread_;

};

}  // namespace signaling::testing
