// The show-id server: serves one local client at a time; any byte a client writes is a request to
// show the credentials window (or, before the device has registered, a box saying so). The loop is
// portable; the pipe itself (a named pipe on Windows, a Unix-domain socket on Linux) sits behind
// PipeListener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "credentials_window/shown_credentials.h"

namespace credentials_window {

inline constexpr const char* kLogTarget = "velkarion_connect_agent::credentials_window";
inline constexpr const char* kStillRegisteringText = "Still registering with the server — try again in a few seconds.";

// One instance of the pipe, able to serve one client. Dropping it closes that client's end.
class PipeInstance {
 public:
  virtual ~PipeInstance() = default;
  // Waits for a client (one that connected before the wait counts); an error when connecting failed.
  virtual boost::asio::awaitable<common::Status> wait_for_client() = 0;
  // Reads exactly one byte; false after a read error, a close before the byte, or `limit` passing.
  virtual boost::asio::awaitable<bool> read_request(std::chrono::milliseconds limit) = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // A fresh instance, or the system's error for creating one.
  virtual common::Result<std::unique_ptr<PipeInstance>> create_instance() = 0;
};

// The platform's pipe at `path` (pipe_path() in the agent).
std::unique_ptr<PipeListener> make_pipe_listener(const boost::asio::any_io_executor& executor, std::string path);

struct PipeServerOptions {
  std::function<void(ShownCredentials)> open_window;  // spawn_window_thread in the agent
  std::function<void(const std::string&)> show_box;   // show_message_box in the agent
  // Whether unattended access is on at the moment of the request (the agent's held credentials): the
  // window's note then says what admits now, not what held at the last announcement. Unset: the
  // shared value's own flag.
  std::function<bool()> unattended_in_force;
  // How long a failed creation waits before the next try.
  std::chrono::milliseconds create_retry{std::chrono::seconds(5)};
  // How long a connected client has to write its byte; a client that never writes would otherwise
  // hold the only instance and every later request would fail.
  std::chrono::milliseconds read_limit{std::chrono::seconds(5)};
};

PipeServerOptions agent_pipe_server_options();

// The server loop; runs until the process ends (or its executor stops).
boost::asio::awaitable<void> serve_show_id_requests(SharedShownCredentials shown, std::unique_ptr<PipeListener> listener,
                                                    PipeServerOptions options);

// The agent's server: the platform pipe at pipe_path() with the agent's window and box.
boost::asio::awaitable<void> pipe_server(SharedShownCredentials shown, std::function<bool()> unattended_in_force);

}  // namespace credentials_window
