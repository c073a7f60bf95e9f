// The show-id server over a real Unix-domain socket in a folder of the test's own, with recording
// stand-ins for the window and the box.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "credentials_window/pipe_server.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace credentials_window {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A client of the socket, as "--show-id" or any local program would be.
class Client {
 public:
  // The path, with its closing zero, must fit into sun_path.
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // A refused connection is recorded, not asserted, because Server::connect() tries again until
    // the socket exists.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
  // end the whole test program; with it, send fails and the assertion reports it.
  void write(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Whether the server closed its end within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit) {
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500,000 µs.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // recv returns 0 only when the peer has closed in an orderly way. A timeout gives -1 and a
    // byte from the server gives 1, so both count as not closed.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The server on a runtime thread of its own, recording what it would show.
class Server {
 public:
  // With `follow_in_force`, the note follows `unattended_in_force` as the agent's held credentials do.
  explicit Server(std::string path, std::chrono::milliseconds read_limit = 5s,
                  std::chrono::milliseconds create_retry = 5s, bool follow_in_force = false)
      : path_(std::move(path)), work_(asio::make_work_guard(io_)) {
    PipeServerOptions options;
    // The callbacks may run off the test's thread, so both lists are touched only under mutex_.
    options.open_window = [this](ShownCredentials c) {
      std::lock_guard lock(mutex_);
      windows_.push_back(std::move(c));
    };
    options.show_box = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      boxes_.push_back(text);
    };
    options.read_limit = read_limit;
    options.create_retry = create_retry;
    // Left empty otherwise; the tests then expect the window to receive the stored credentials
    // unchanged.
    if (follow_in_force) options.unattended_in_force = [this] { return unattended_in_force.load(); };
    // The coroutine cannot start before a thread runs io_, so the listener and options are
    // complete by the time thread_ begins.
    asio::co_spawn(io_, serve_show_id_requests(shown, make_pipe_listener(io_.get_executor(), path_), options),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    work_.reset();
    // The server waits for clients without end, so dropping the work guard alone would not make
    // run() return. The join must come before the members go, since the callbacks use them.
    io_.stop();
    thread_.join();
  }
  // Returns a copy, so a test can look at it without holding the lock.
  std::vector<ShownCredentials> windows() {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  std::vector<std::string> boxes() {
    std::lock_guard lock(mutex_);
    return boxes_;
  }
  // A client that connects once the socket exists.
  std::unique_ptr<Client> connect() {
    std::unique_ptr<Client> client;
    test_support::eventually([&] {
      // Each try needs a new socket. If time runs out, the last client is returned unconnected, so
      // callers check connected().
      client = std::make_unique<Client>(path_);
      return client->connected();
    });
    return client;
  }
  void request(const std::string& bytes = "1") {
    auto client = connect();
    ASSERT_TRUE(client->connected());
    client->write(bytes);
    // Waiting for the close puts requests in order: the next one starts after the server has
    // finished with this connection. The tests still poll for the window or box.
    EXPECT_TRUE(client->closed_by_server(10s)) << "the server closes the pipe after a request";
  }

  SharedShownCredentials shown = make_shared_shown_credentials();
  // Atomic because the test changes it while the server may be reading it.
  std::atomic<bool> unattended_in_force{false};

 private:
  std::string path_;
  // Must stay declared before work_, which is built from it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ShownCredentials> windows_;
  std::vector<std::string> boxes_;
};

const ShownCredentials kOnline{"123 456 789", "k7Pq2xZa", false};

TEST(ShowIdServer, AnswersByRegistrationStateAndOpensOneWindowPerRequest) {
  test_support::TempDir dir;
  const std::string path = dir.path() + "/show-id";
  Server server(path);

  // Sent before any credentials are stored, so the answer is a box and no window.
  server.request();
  ASSERT_TRUE(test_support::eventually([&] { return server.boxes().size() == 1; }));
  EXPECT_EQ(server.boxes()[0], "Still registering with the server — try again in a few seconds.");
  EXPECT_TRUE(server.windows().empty());

  *server.shown->lock() = kOnline;
  server.request("x");  // any byte is a request
  server.request("1");
  ASSERT_TRUE(test_support::eventually([&] { return server.windows().size() == 2; }));
  EXPECT_EQ(server.windows()[0], kOnline);
  EXPECT_EQ(server.windows()[1], kOnline);
  // Still the one box from before registration: the later requests opened windows only.
  EXPECT_EQ(server.boxes().size(), 1u);

  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only this user's programs may ask";
}

TEST(ShowIdServer, APoisonedStatusCountsAsNotRegistered) {
  test_support::TempDir dir;
  Server server(dir.path() + "/show-id");
  *server.shown->lock() = kOnline;
  // Valid credentials are in place, so only the poison mark can explain the box.
  server.shown->mark_poisoned();
  server.request();
  ASSERT_TRUE(test_support::eventually([&] { return server.boxes().size() == 1; }));
  EXPECT_TRUE(server.windows().empty());
}

TEST(ShowIdServer, ClientsThatSendNothingAreDroppedSilentlyAndTheNextOneIsServed) {
  test_support::TempDir dir;
  test_support::LogCapture logs;
  Server server(dir.path() + "/show-id", /*read_limit=*/300ms);
  *server.shown->lock() = kOnline;

  // Connects and closes without a byte.
  server.connect().reset();
  // Connects and stays silent: it holds the only instance until the limit passes.
  auto silent = server.connect();
  // The connection can complete while the silent client is being served; the byte written next
  // waits in the socket until the server gets to it.
  auto next = server.connect();
  next->write("1");
  EXPECT_TRUE(silent->closed_by_server(10s)) << "the silent client is dropped";
  // One window in total: neither the client that left nor the silent one caused any.
  ASSERT_TRUE(test_support::eventually([&] { return server.windows().size() == 1; }));
  EXPECT_TRUE(next->closed_by_server(10s));
  EXPECT_TRUE(server.boxes().empty());
  EXPECT_EQ(logs.text(), "") << "nothing is logged for clients without a request";
}

TEST(ShowIdServer, ReplacesTheSocketOfAKilledServer) {
  test_support::TempDir dir;
  const std::string path = dir.path() + "/show-id";
  {
    // What a server killed with SIGKILL leaves: a bound socket file that nobody accepts on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  test_support::LogCapture logs;
  Server server(path);
  *server.shown->lock() = kOnline;
  server.request();
  ASSERT_TRUE(test_support::eventually([&] { return server.windows().size() == 1; }));
  // The capture began before the server did, so this shows that the very first attempt took over
  // the path.
  EXPECT_TRUE(logs.with_message("could not create the show-id pipe; retrying shortly").empty());
}

// A file that cannot be opened reads as an empty string, which fails the comparison with the
// expected content.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShowIdServer, LeavesAnythingElseAtThePathAloneAndRetries) {
  test_support::TempDir dir;
  const std::string path = dir.path() + "/show-id";

  // A regular file, and a socket another live server accepts on.
  std::ofstream(path) << "someone's data";
  {
    test_support::LogCapture logs;
    Server server(path, 5s, /*create_retry=*/100ms);
    // Three warnings show that the server keeps retrying; the 100 ms interval keeps the wait
    // short.
    ASSERT_TRUE(test_support::eventually(
        [&] { return logs.with_message("could not create the show-id pipe; retrying shortly").size() >= 3; }));
    auto warn = logs.with_message("could not create the show-id pipe; retrying shortly")[0];
    EXPECT_EQ(warn.level, common::logging::Level::Warn);
    EXPECT_EQ(warn.target, "velkarion_connect_agent::credentials_window");
    EXPECT_NE(warn.field("err").find("Address already in use"), std::string::npos) << warn.field("err");
  }
  // Read after the server is gone, so its shutdown must have left the file alone too.
  EXPECT_EQ(read_file(path), "someone's data");

  const std::string live = dir.path() + "/live";
  Server first(live);
  *first.shown->lock() = kOnline;
  first.request();
  // A fresh capture, so only warnings logged from here on count for the second server.
  test_support::LogCapture logs;
  {
    Server second(live, 5s, 100ms);
    ASSERT_TRUE(test_support::eventually(
        [&] { return logs.with_message("could not create the show-id pipe; retrying shortly").size() >= 2; }));
  }
  // The second server has been destroyed by now. Had it removed or replaced the socket file, even
  // on its way out, this request would not reach the first.
  first.request();
  EXPECT_TRUE(test_support::eventually([&] { return first.windows().size() == 2; })) << "the live server keeps its socket";
}

TEST(ShowIdServer, TheWindowsNoteFollowsTheCredentialsInForceAtTheRequest) {
  test_support::TempDir dir;
  Server server(dir.path() + "/show-id", 5s, 5s, true);
  *server.shown->lock() = kOnline;  // announced while unattended access was off
  server.unattended_in_force = true;  // then a ticket link stored a password
  // Returns after the server has closed the connection, so the flag changes between the two
  // requests and not during one.
  server.request();
  server.unattended_in_force = false;  // and the technician turned it off again
  server.request();
  ASSERT_TRUE(test_support::eventually([&] { return server.windows().size() == 2; }));
  // The stored credentials say false, so true can only come from the callback. The device id and
  // password still come from the stored ones.
  EXPECT_TRUE(server.windows()[0].unattended);
  EXPECT_FALSE(server.windows()[1].unattended);
  EXPECT_EQ(server.windows()[0].device_id, kOnline.device_id);
  EXPECT_EQ(server.windows()[1].password, kOnline.password);
}

}  // namespace
}  // namespace credentials_window
