#include "signaling/ws_test_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/sweeper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace signaling::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

}  // namespace

const TestPki& TestPki::get() {
  static const TestPki pki = [] {
    char templ[] = "/tmp/vca-signaling-pki-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Kept for every test of the process, and removed after it.
    test_support::remove_after_test(templ);
    TestPki p;
    p.dir = templ;
    const std::string d = p.dir;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
        "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=VCA-Test-Root"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
        "/server.key -out " + d + "/server.csr -subj /CN=localhost");
    {
      std::ofstream ext(d + "/ext.cnf");
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n";
    }
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    p.ca_pem = read_file(d + "/ca.pem");
    p.server_cert = d + "/server.pem";
    p.server_key = d + "/server.key";
    return p;
  }();
  return pki;
}

template <typename Stream>
struct ServerSession {
  // Drains the test's commands into the connection (a plain coroutine: see accept_connections).
  static asio::awaitable<void> writer(websocket::stream<Stream>& ws, common::Receiver<TestServer::Command> rx) {
    for (;;) {
      auto [ec, cmd] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !cmd) co_return;
      error_code wec;
      if (cmd->kind == TestServer::Command::Ping) {
        co_await ws.async_ping(websocket::ping_data(cmd->data), asio::redirect_error(asio::use_awaitable, wec));
      } else if (cmd->kind == TestServer::Command::Frames) {
        ws.text(true);
        ws.auto_fragment(false);
        for (size_t i = 0; i < cmd->frames.size() && !wec; ++i)
          co_await ws.async_write_some(i + 1 == cmd->frames.size(), asio::buffer(cmd->frames[i]),
                                       asio::redirect_error(asio::use_awaitable, wec));
        ws.auto_fragment(true);
      } else {
        ws.text(cmd->kind == TestServer::Command::Text);
        co_await ws.async_write(asio::buffer(cmd->data), asio::redirect_error(asio::use_awaitable, wec));
      }
      if (wec) co_return;
    }
  }

  static asio::awaitable<void> serve(TestServer& server, Stream stream, Mode mode) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(server.mutex_);
      Request r{std::string(req.method_string()), std::string(req.target()), {}};
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      server.record_.requests.push_back(std::move(r));
    }

    if (mode == Mode::Reject403) {
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.body() = "go away";
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::decorator([mode](websocket::response_type& res) {
      if (mode == Mode::BadAccept) res.set(http::field::sec_websocket_accept, "dGhlIHNhbXBsZSBub25jZQ==");
      if (mode == Mode::Subprotocol) res.set(http::field::sec_websocket_protocol, "chat");
    }));
    ws.read_message_max(80u * 1024u * 1024u);
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (mode == Mode::BadAccept || mode == Mode::Subprotocol) {
      // The client must refuse; wait for it to go away.
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    int index;
    {
      std::lock_guard lock(server.mutex_);
      index = server.record_.accepted++;
      server.record_.messages.emplace_back();
      server.record_.pings.emplace_back();
    }

    if (mode == Mode::CloseAtOnce) {
      co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (mode == Mode::ResetOnData) {
      auto& socket = beast::get_lowest_layer(ws).socket();
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 6000; ++i) {
        if (socket.available(ec) > 16 * 1024) break;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
      co_return;
    }

    ws.control_callback([&server, index](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(server.mutex_);
      if (kind == websocket::frame_type::ping) server.record_.pings[index].emplace_back(payload);
      if (kind == websocket::frame_type::pong) server.record_.pongs.emplace_back(payload);
    });
    auto channel = common::make_channel<TestServer::Command>();
    common::Receiver<TestServer::Command> commands_rx = std::move(channel.second);
    {
      std::lock_guard lock(server.mutex_);
      server.current_ = std::move(channel.first);
      ++server.record_.open;
    }
    // The writer drains the test's commands; the reader records until the client goes.
    asio::co_spawn(co_await asio::this_coro::executor, writer(ws, std::move(commands_rx)), asio::detached);
    for (;;) {
      beast::flat_buffer in;
      co_await ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::lock_guard lock(server.mutex_);
      server.record_.messages[index].push_back(beast::buffers_to_string(in.data()));
    }
    {
      std::lock_guard lock(server.mutex_);
      server.current_.reset();
    }
    // Let the writer see its queue end before `ws` goes away.
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

TestServer::TestServer(std::vector<Mode> modes, bool tls)
    : modes_(std::move(modes)), tls_(tls), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  if (tls_) {
    const auto& pki = TestPki::get();
    ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ssl_->use_certificate_chain_file(pki.server_cert);
    ssl_->use_private_key_file(pki.server_key, asio::ssl::context::pem);
  }
  accept_loop();
  thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
  {
    // A writer waiting on its queue is owned by the queue, not by io_: end the queue first, so the
    // writer's completion is handed to io_, which destroys it with everything else pending.
    std::lock_guard lock(mutex_);
    current_.reset();
  }
  io_.stop();
  thread_.join();
}

// Plain coroutine functions rather than capturing lambda coroutines: with g++ 12 a capturing lambda
// coroutine handed to co_spawn lost its captures while it was suspended.
asio::awaitable<void> TestServer::serve_tls(TestServer& server, tcp::socket socket, Mode mode) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *server.ssl_);
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await ServerSession<beast::ssl_stream<beast::tcp_stream>>::serve(server, std::move(stream), mode);
}

asio::awaitable<void> TestServer::accept_connections(TestServer& server) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await server.acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Mode mode;
    {
      std::lock_guard lock(server.mutex_);
      mode = server.modes_[std::min<size_t>(static_cast<size_t>(server.connection_count_), server.modes_.size() - 1)];
      ++server.connection_count_;
    }
    if (!server.tls_) {
      asio::co_spawn(server.io_,
                     ServerSession<beast::tcp_stream>::serve(server, beast::tcp_stream(std::move(socket)), mode),
                     asio::detached);
    } else {
      asio::co_spawn(server.io_, serve_tls(server, std::move(socket), mode), asio::detached);
    }
  }
}

void TestServer::accept_loop() { asio::co_spawn(io_, accept_connections(*this), asio::detached); }

void TestServer::send_text(std::string text) {
  std::lock_guard lock(mutex_);
  current_.send(Command{Command::Text, std::move(text), {}});
}
void TestServer::send_binary(std::string data) {
  std::lock_guard lock(mutex_);
  current_.send(Command{Command::Binary, std::move(data), {}});
}
void TestServer::send_ping(std::string payload) {
  std::lock_guard lock(mutex_);
  current_.send(Command{Command::Ping, std::move(payload), {}});
}

void TestServer::send_text_frames(std::vector<std::string> frames) {
  std::lock_guard lock(mutex_);
  current_.send(Command{Command::Frames, {}, std::move(frames)});
}

bool TestServer::wait_until(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TestServer::Record TestServer::snapshot() {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace signaling::testing
