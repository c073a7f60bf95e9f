// The show-id pipe on Linux: one listening Unix-domain socket at the pipe path, owner-only, whose
// accepted clients are served one at a time. A socket file left by a worker that was killed (the
// supervisor ends workers with SIGKILL, which leaves the file behind) is replaced when it is a socket
// of this user on which nobody accepts; anything else at the path is left alone.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/os_error.h"
#include "credentials_window/pipe_server.h"

namespace credentials_window {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

common::Error os_failure(const std::string& step, int code) {
  return common::Error(common::os_error_text(code)).context(step);
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether the file at `path` is a socket of this user that refuses connections: the leftover of a
// server that ended without removing it.
bool is_abandoned_socket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return false;
  FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return false;
  return errno == ECONNREFUSED;
}

// A bound, listening, owner-only socket at `path`.
common::Result<int> listen_at(const std::string& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return os_failure("binding the show-id socket " + path, ENAMETOOLONG);
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return os_failure("creating the show-id socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    if (err != EADDRINUSE || !is_abandoned_socket(path, addr))
      return os_failure("binding the show-id socket " + path, err);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
      return os_failure("binding the show-id socket " + path, errno);
  }
  // Only this user's programs may ask for the credentials.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return os_failure("listening on the show-id socket " + path, err);
  }
  return fd.release();
}

class SocketInstance : public PipeInstance {
 public:
  explicit SocketInstance(Protocol::acceptor& acceptor) : acceptor_(acceptor), client_(acceptor.get_executor()) {}

  asio::awaitable<common::Status> wait_for_client() override {
    auto [ec] = co_await acceptor_.async_accept(client_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Error(common::os_error_text(ec.value()));
    co_return common::ok();
  }

  asio::awaitable<bool> read_request(std::chrono::milliseconds limit) override {
    using namespace asio::experimental::awaitable_operators;
    char byte = 0;
    asio::steady_timer timer(client_.get_executor(), limit);
    auto outcome = co_await (client_.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(outcome);
    co_return !ec && n == 1;
  }

 private:
  Protocol::acceptor& acceptor_;
  Protocol::socket client_;
};

class SocketListener : public PipeListener {
 public:
  SocketListener(asio::any_io_executor executor, std::string path)
      : path_(std::move(path)), acceptor_(std::move(executor)) {}
  ~SocketListener() override {
    if (acceptor_.is_open()) {
      acceptor_.close();
      ::unlink(path_.c_str());
    }
  }

  common::Result<std::unique_ptr<PipeInstance>> create_instance() override {
    if (!acceptor_.is_open()) {
      auto fd = listen_at(path_);
      if (!fd) return std::move(fd).error();
      boost::system::error_code ec;
      acceptor_.assign(Protocol(), *fd, ec);
      if (ec) {
        ::close(*fd);
        ::unlink(path_.c_str());
        return os_failure("listening on the show-id socket " + path_, ec.value());
      }
    }
    return std::unique_ptr<PipeInstance>(std::make_unique<SocketInstance>(acceptor_));
  }

 private:
  std::string path_;
  Protocol::acceptor acceptor_;
};

}  // namespace

std::unique_ptr<PipeListener> make_pipe_listener(const asio::any_io_executor& executor, std::string path) {
  return std::make_unique<SocketListener>(executor, std::move(path));
}

}  // namespace credentials_window
