// The show-id pipe on Windows: a named pipe created one instance at a time, connected and read with
// overlapped I/O on the runtime.
// Asio (through the module headers) needs Winsock 2 ahead of <windows.h>.
#include <winsock2.h>
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "common/os_error.h"
#include "common/wide.h"
#include "credentials_window/pipe_server.h"

namespace credentials_window {

namespace asio = boost::asio;

namespace {

constexpr DWORD kBufferSize = 65536;

// Starts ConnectNamedPipe on the instance; a client that connected before the call completes at once.
// So does one that connected, wrote its request and closed its end before the call ("--show-id" closes
// right after writing): the call then fails with ERROR_NO_DATA, yet what the client wrote is still
// there to read, and the read decides whether it was a request.
struct ConnectInitiation {
  asio::windows::stream_handle* pipe;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    asio::windows::overlapped_ptr overlapped(pipe->get_executor(), std::forward<Handler>(handler));
    if (ConnectNamedPipe(pipe->native_handle(), overlapped.get())) {
      overlapped.complete(boost::system::error_code(), 0);
      return;
    }
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      overlapped.release();
    } else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
      overlapped.complete(boost::system::error_code(), 0);
    } else {
      overlapped.complete(boost::system::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
    }
  }
};

template <typename Token>
auto async_connect_client(asio::windows::stream_handle& pipe, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(ConnectInitiation{&pipe}, token);
}

class NamedPipeInstance : public PipeInstance {
 public:
  NamedPipeInstance(const asio::any_io_executor& executor, HANDLE pipe) : pipe_(executor, pipe) {}

  asio::awaitable<common::Status> wait_for_client() override {
    auto [ec, n] = co_await async_connect_client(pipe_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Error(common::os_error_text(ec.value()));
    co_return common::ok();
  }

  asio::awaitable<bool> read_request(std::chrono::milliseconds limit) override {
    using namespace asio::experimental::awaitable_operators;
    char byte = 0;
    asio::steady_timer timer(pipe_.get_executor(), limit);
    auto outcome = co_await (pipe_.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(outcome);
    co_return !ec && n == 1;
  }

 private:
  asio::windows::stream_handle pipe_;
};

class NamedPipeListener : public PipeListener {
 public:
  NamedPipeListener(asio::any_io_executor executor, const std::string& path)
      : executor_(std::move(executor)), path_(common::to_wide(path)) {}

  common::Result<std::unique_ptr<PipeInstance>> create_instance() override {
    HANDLE pipe = CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      return common::Error(common::os_error_text(common::last_os_error())).context("CreateNamedPipeW");
    }
    return std::unique_ptr<PipeInstance>(std::make_unique<NamedPipeInstance>(executor_, pipe));
  }

 private:
  asio::any_io_executor executor_;
  std::wstring path_;
};

}  // namespace

std::unique_ptr<PipeListener> make_pipe_listener(const asio::any_io_executor& executor, std::string path) {
  return std::make_unique<NamedPipeListener>(executor, path);
}

}  // namespace credentials_window
