#include "signaling/connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/log.h"
#include "common/runtime.h"
#include "signaling/frame_limit.h"
#include "signaling/trust_roots.h"

namespace signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;

constexpr std::string_view kTarget = "velkarion_connect_agent::signaling";
constexpr std::chrono::milliseconds kBaseStart = 500ms;
constexpr std::chrono::milliseconds kBaseMax = 15s;
constexpr std::chrono::seconds kHeartbeat = 30s;
constexpr size_t kMessageMax = 64u * 1024u * 1024u;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The URL as it may appear in a log line: a user-information part (which can hold a password) is
// replaced by "***".
std::string url_for_log(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// ---- trust ----

// The built-in roots, parsed once per process and freed at its end.
struct ParsedRoots {
  std::vector<X509*> certs;
  ParsedRoots() {
    for (auto pem : builtin_root_pems()) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (bio == nullptr) continue;
      if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
      BIO_free(bio);
    }
    ERR_clear_error();
  }
  ~ParsedRoots() {
    for (X509* cert : certs) X509_free(cert);
  }
};

const std::vector<X509*>& builtin_roots() {
  static const ParsedRoots roots;
  return roots.certs;
}

common::Result<std::shared_ptr<ssl::context>> make_tls_context(const std::vector<std::string>& extra_pems) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A fresh store: only the roots added below. No default paths, no SSL_CERT_FILE / SSL_CERT_DIR.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return common::Error("could not create the certificate store");
  SSL_CTX_set_cert_store(native, store);
  for (X509* cert : builtin_roots()) X509_STORE_add_cert(store, cert);
  for (const auto& pem : extra_pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (cert == nullptr) {
      ERR_clear_error();
      return common::Error("an added root certificate is not a PEM certificate");
    }
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  // Every built-in certificate is a trust anchor in its own right, as a root store means it.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// ---- connections ----

using PlainWs = websocket::stream<FrameLimitedStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<FrameLimitedStream<beast::ssl_stream<beast::tcp_stream>>>;

// One connection that is up, shared with the completion handlers of its pending operations so that
// dropping it never leaves a handler pointing at freed memory.
template <typename Ws>
struct Live : std::enable_shared_from_this<Live<Ws>> {
  template <typename... Args>
  explicit Live(asio::any_io_executor ex, Args&&... args)
      : ws(std::forward<Args>(args)...), heartbeat(ex), wake(ex), answer_deadline(ex) {}

  Ws ws;
  beast::flat_buffer buffer;
  asio::steady_timer heartbeat;
  asio::steady_timer wake;  // cancelled whenever a source becomes ready
  bool tick_ready = false;
  bool read_ready = false;
  error_code read_ec;
  bool read_text = false;
  // The wait for the server's answer to the agent's introduction.
  asio::steady_timer answer_deadline;
  bool awaiting_answer = false;
  bool answer_overdue = false;
  uint64_t answer_round = 0;  // tells a deadline that fired from one that was called off meanwhile

  // Starts the wait unless one is running: the answer to the first introduction is what counts.
  void await_answer(std::chrono::seconds limit) {
    if (awaiting_answer) return;
    awaiting_answer = true;
    answer_deadline.expires_after(limit);
    answer_deadline.async_wait([self = this->shared_from_this(), round = ++answer_round](error_code ec) {
      if (ec || round != self->answer_round || !self->awaiting_answer) return;
      self->answer_overdue = true;
      self->wake.cancel();
    });
  }

  void answered() {
    awaiting_answer = false;
    ++answer_round;
    answer_deadline.cancel();
  }

  void start_read() {
    ws.async_read(buffer, [self = this->shared_from_this()](error_code ec, size_t) {
      self->read_ready = true;
      self->read_ec = ec;
      self->read_text = self->ws.got_text();
      self->wake.cancel();
    });
  }

  void arm_tick(std::chrono::steady_clock::time_point due) {
    heartbeat.expires_at(due);
    heartbeat.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec) return;
      self->tick_ready = true;
      self->wake.cancel();
    });
  }

  // Drops the connection without a Close frame; pending operations end with an error.
  void drop() {
    error_code ignored;
    heartbeat.cancel();
    answer_deadline.cancel();
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

using AnyLive = std::variant<std::shared_ptr<Live<PlainWs>>, std::shared_ptr<Live<TlsWs>>>;

// The consuming end of the outbound queue, for the whole task. One receive is kept pending; an item it
// takes waits in `held` until it is written, so no item is lost between connections.
struct Port : std::enable_shared_from_this<Port> {
  Port(asio::any_io_executor e, OutboundReceiver r) : ex(std::move(e)), rx(std::move(r)) {}

  asio::any_io_executor ex;
  OutboundReceiver rx;
  std::optional<std::string> held;
  bool closed = false;
  bool receiving = false;
  asio::steady_timer* wake = nullptr;  // the serving loop's, while one runs

  bool ready() const { return held.has_value() || closed; }

  void arm() {
    if (receiving || ready()) return;
    receiving = true;
    rx.async_receive(asio::bind_executor(
        ex, [weak = weak_from_this()](error_code ec, std::optional<std::string> item) {
          auto self = weak.lock();
          if (!self) return;
          self->receiving = false;
          if (ec) return;
          if (item) self->held = std::move(*item);
          else self->closed = true;
          if (self->wake) self->wake->cancel();
        }));
  }
};

std::string describe(const error_code& ec) { return ec.message(); }

// A step of the attempt ended by the attempt's time limit (the stream's expiry closes the socket).
bool timed_out(const error_code& ec) { return ec == beast::error::timeout; }

common::Error did_not_answer(std::chrono::seconds limit) {
  return common::make_error("the signaling server did not answer within {} s", limit.count());
}

// The agent introduces itself ("register" or "hello") on every connection, and only the server's
// answer to that makes the connection of use.
bool is_introduction(std::string_view type) { return type == "register" || type == "hello"; }
bool is_answer_to_introduction(std::string_view type) { return type == "registered" || type == "hello_ok"; }

// Rewrites the opening request to exactly: Host, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key, in that order, and nothing else.
void order_request(websocket::request_type& req) {
  std::string host(req[http::field::host]);
  std::string key(req[http::field::sec_websocket_key]);
  for (auto it = req.begin(); it != req.end();) it = req.erase(it);
  req.insert(http::field::host, host);
  req.insert(http::field::connection, "Upgrade");
  req.insert(http::field::upgrade, "websocket");
  req.insert(http::field::sec_websocket_version, "13");
  req.insert(http::field::sec_websocket_key, key);
}

// Beast checks the status, the Connection token and Sec-WebSocket-Accept; these are the remaining
// client-side checks: Upgrade must be "websocket" itself, and nothing that was not asked for may be
// chosen.
common::Status check_response(const websocket::response_type& res) {
  if (auto it = res.find(http::field::upgrade); it == res.end() || !iequals(it->value(), "websocket"))
    return common::Error("the server's Upgrade header is not websocket");
  if (res.find(http::field::sec_websocket_protocol) != res.end())
    return common::Error("the server chose a subprotocol, but none was requested");
  if (res.find(http::field::sec_websocket_extensions) != res.end())
    return common::Error("the server chose an extension, but none was requested");
  return common::ok();
}

template <typename Ws>
asio::awaitable<common::Status> open_websocket(Ws& ws, const ServerAddress& address, std::chrono::seconds limit) {
  ws.set_option(websocket::stream_base::decorator(order_request));
  ws.read_message_max(kMessageMax);
  // One outbound message is one frame.
  ws.auto_fragment(false);
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, address.authority, address.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (timed_out(ec)) co_return did_not_answer(limit);
  if (ec) {
    if (ec == websocket::error::upgrade_declined)
      co_return common::make_error("WebSocket handshake failed: HTTP error: {} {}", res.result_int(),
                                   std::string(res.reason()));
    co_return common::make_error("WebSocket handshake failed: {}", describe(ec));
  }
  auto checked = check_response(res);
  if (!checked) co_return std::move(checked).error().context("WebSocket handshake failed");
  // The limit is the attempt's; the connection that is up is watched by its heartbeat and reads.
  beast::get_lowest_layer(ws).expires_never();
  co_return common::ok();
}

asio::awaitable<common::Result<tcp::resolver::results_type>> resolve(const ServerAddress& address) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  error_code ec;
  auto results = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::make_error("name resolution failed: {}", describe(ec));
  if (results.empty()) co_return common::Error("could not resolve to any address");
  co_return results;
}

asio::awaitable<common::Result<AnyLive>> connect(const std::string& url,
                                                 const common::Result<std::shared_ptr<ssl::context>>& tls,
                                                 std::chrono::seconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto address = parse_server_url(url);
  if (!address) co_return std::move(address).error();
  auto endpoints = co_await resolve(*address);
  if (!endpoints) co_return std::move(endpoints).error();
  error_code ec;

  if (!address->tls) {
    auto live = std::make_shared<Live<PlainWs>>(ex, ex);
    // One deadline for every step from here to the open WebSocket.
    beast::get_lowest_layer(live->ws).expires_after(limit);
    // Each address in the resolver's order until one answers; the last error otherwise.
    co_await beast::get_lowest_layer(live->ws).async_connect(*endpoints,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (timed_out(ec)) co_return did_not_answer(limit);
    if (ec) co_return common::make_error("TCP connect failed: {}", describe(ec));
    auto opened = co_await open_websocket(live->ws, *address, limit);
    if (!opened) co_return std::move(opened).error();
    co_return AnyLive(std::move(live));
  }

  if (!tls) co_return common::Error(tls.error()).context("TLS set-up failed");
  auto live = std::make_shared<Live<TlsWs>>(ex, ex, **tls);
  auto& tls_stream = live->ws.next_layer().next_layer();
  SSL* native = tls_stream.native_handle();
  error_code not_ip;
  asio::ip::make_address(address->host, not_ip);
  if (not_ip) {
    // Server name indication and the name the certificate must carry.
    SSL_set_tlsext_host_name(native, address->host.c_str());
    SSL_set1_host(native, address->host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), address->host.c_str());
  }
  // One deadline for every step from here to the open WebSocket, the TLS handshake included.
  beast::get_lowest_layer(live->ws).expires_after(limit);
  co_await beast::get_lowest_layer(live->ws).async_connect(*endpoints,
                                                           asio::redirect_error(asio::use_awaitable, ec));
  if (timed_out(ec)) co_return did_not_answer(limit);
  if (ec) co_return common::make_error("TCP connect failed: {}", describe(ec));
  co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (timed_out(ec)) co_return did_not_answer(limit);
  if (ec) {
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK)
      co_return common::make_error("TLS handshake failed: certificate verify failed: {}",
                                   X509_verify_cert_error_string(verify));
    co_return common::make_error("TLS handshake failed: {}", describe(ec));
  }
  auto opened = co_await open_websocket(live->ws, *address, limit);
  if (!opened) co_return std::move(opened).error();
  co_return AnyLive(std::move(live));
}

enum class ServeEnd { Lost, Unanswered, TaskEnds };

// The read stays pending while a Ping or a message is written, and Beast ends that read (answering a
// Close, or failing the stream on a protocol violation or a network error) with the write under way,
// which then ends with operation_aborted. Returns the error the write is to be reported with, or
// nothing when the inbound side's own end is the cause: a Close from the server, or a frame the
// WebSocket layer refused. A network failure is the write's, as it would be with nothing read meanwhile.
template <typename Ws>
asio::awaitable<std::optional<error_code>> write_failure(Live<Ws>& live, const error_code& write_error) {
  if (write_error != asio::error::operation_aborted && write_error != websocket::error::closed)
    co_return write_error;
  while (!live.read_ready) {
    live.wake.expires_at(std::chrono::steady_clock::time_point::max());
    error_code ignored;
    co_await live.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!live.read_ec) co_return write_error;
  if (live.read_ec.category() == websocket::make_error_code(websocket::error::closed).category())
    co_return std::nullopt;
  co_return live.read_ec;
}

// The log line of a connection that the inbound side ended.
template <typename Ws>
ServeEnd report_read_end(const Live<Ws>& live) {
  if (live.read_ec == websocket::error::closed) {
    VCA_INFO(kTarget, "signaling closed by server");
  } else {
    VCA_WARN(kTarget, "signaling read failed", {"err", describe(live.read_ec)});
  }
  return ServeEnd::Lost;
}

// The serving loop of one connection. Each pass looks at the heartbeat tick, the outbound queue and
// the inbound stream, starting at a randomly drawn one, and serves the first that is ready to its end.
template <typename Ws>
asio::awaitable<ServeEnd> serve(std::shared_ptr<Live<Ws>> live, Port& port, const EventSender& events,
                                const ConnectionOptions& options) {
  struct Detach {
    Port& port;
    Live<Ws>& live;
    ~Detach() {
      port.wake = nullptr;
      live.drop();
    }
  } detach{port, *live};

  port.wake = &live->wake;
  port.arm();
  live->tick_ready = true;  // the first Ping goes out at once
  live->start_read();

  for (;;) {
    if (live->answer_overdue) co_return ServeEnd::Unanswered;
    bool ready[3] = {live->tick_ready, port.ready(), live->read_ready};
    if (!ready[0] && !ready[1] && !ready[2]) {
      live->wake.expires_at(std::chrono::steady_clock::time_point::max());
      error_code ignored;
      co_await live->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    unsigned start = static_cast<unsigned>(options.random() % 3);
    unsigned source = 0;
    for (unsigned k = 0; k < 3; ++k) {
      source = (start + k) % 3;
      if (ready[source]) break;
    }

    error_code ec;
    if (source == 0) {
      live->tick_ready = false;
      auto taken = std::chrono::steady_clock::now();
      co_await live->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        auto failure = co_await write_failure(*live, ec);
        if (!failure) co_return report_read_end(*live);
        VCA_WARN(kTarget, "heartbeat ping failed", {"err", describe(*failure)});
        co_return ServeEnd::Lost;
      }
      // Measured from when this tick was taken: a late tick is not caught up in a burst.
      live->arm_tick(taken + kHeartbeat);
    } else if (source == 1) {
      if (!port.held) co_return ServeEnd::TaskEnds;  // every sender is gone and the queue is empty
      std::string text = std::move(*port.held);
      port.held.reset();
      live->ws.text(true);
      co_await live->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The message is gone: it is not put back.
        auto failure = co_await write_failure(*live, ec);
        if (!failure) co_return report_read_end(*live);
        VCA_WARN(kTarget, "signaling write failed", {"err", describe(*failure)});
        co_return ServeEnd::Lost;
      }
      if (is_introduction(encoded_type(text))) live->await_answer(options.answer_limit);
      port.arm();
    } else {
      live->read_ready = false;
      if (live->read_ec) co_return report_read_end(*live);
      if (live->read_text) {
        std::string text = beast::buffers_to_string(live->buffer.data());
        live->buffer.consume(live->buffer.size());
        auto envelope = decode_envelope(text);
        if (envelope) {
          if (is_answer_to_introduction(envelope->type)) live->answered();
          if (!events.send(Message{std::move(*envelope)})) co_return ServeEnd::TaskEnds;
        } else {
          VCA_WARN(kTarget, "undecodable frame", {"err", envelope.error().to_string()},
                   {"text", frame_for_log(text)});
        }
      } else {
        live->buffer.consume(live->buffer.size());  // binary messages carry nothing for the agent
      }
      live->start_read();
    }
  }
}

asio::awaitable<void> run_on_strand(std::string url, EventSender events, OutboundReceiver outbound,
                                    ConnectionOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto port = std::make_shared<Port>(ex, std::move(outbound));
  auto tls = make_tls_context(options.extra_root_pems);
  const std::string logged_url = url_for_log(url);

  auto base = kBaseStart;
  for (;;) {
    const auto attempt_base = base;
    auto attempt = co_await connect(url, tls, options.connect_limit);
    if (!attempt) {
      VCA_WARN(kTarget, "signaling connect failed", {"err", attempt.error().to_string()},
               {"backoff_ms", static_cast<int64_t>(base.count())});
    } else {
      base = kBaseStart;
      VCA_INFO(kTarget, "signaling connected", {"url", logged_url});
      if (!events.send(Connected{})) {
        std::visit([](auto& live) { live->drop(); }, *attempt);
        break;
      }
      ServeEnd end = co_await std::visit([&](auto& live) { return serve(live, *port, events, options); }, *attempt);
      if (end == ServeEnd::TaskEnds) break;
      if (end == ServeEnd::Unanswered) {
        // A failed attempt, like one whose handshake never ends: the back-off goes on from where it
        // stood instead of starting over with every connection the silent server takes.
        base = attempt_base;
        VCA_WARN(kTarget, "signaling connect failed", {"err", did_not_answer(options.answer_limit).to_string()},
                 {"backoff_ms", static_cast<int64_t>(base.count())});
      }
      if (!events.send(Lost{})) break;
    }
    co_await options.sleep(backoff_wait(base, options.random()));
    base = next_backoff_base(base);
  }
  // Later puts fail from here on, and a pending receive is dropped.
  port->rx.close();
}

}  // namespace

common::Result<ServerAddress> parse_server_url(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return common::Error("the URL does not parse");
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return common::Error("the URL does not parse");
  std::string_view scheme = url.substr(0, scheme_end);
  ServerAddress out;
  if (iequals(scheme, "ws")) {
    out.tls = false;
    out.port = 80;
  } else if (iequals(scheme, "wss")) {
    out.tls = true;
    out.port = 443;
  } else {
    return common::Error("the URL scheme is neither ws nor wss");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Error("the URL does not parse");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error("the URL does not parse");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return common::Error("the URL has no host");
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return common::Error("the URL's port is not a number from 0 to 65535");
    unsigned long value = std::stoul(std::string(port));
    if (value > 65535) return common::Error("the URL's port is not a number from 0 to 65535");
    out.port = static_cast<uint16_t>(value);
  }
  out.host = std::string(host);
  out.authority = std::string(authority);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

std::chrono::milliseconds next_backoff_base(std::chrono::milliseconds base) {
  return std::min(base * 2, kBaseMax);
}

std::chrono::nanoseconds backoff_wait(std::chrono::milliseconds base, uint64_t bits) {
  // 52 random bits give f in [0.5, 1.5) in steps of 2^-52.
  double f = 0.5 + static_cast<double>(bits >> 12) * 0x1p-52;
  double seconds = static_cast<double>(base.count()) / 1000.0 * f;
  auto wait = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
  // Rounding to the nanosecond can lift the largest factors onto 1.5 × base itself; the wait stays
  // below it, as the factor does.
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(base) * 3 / 2;
  return std::min(wait, limit - std::chrono::nanoseconds(1));
}

asio::awaitable<void> run(std::string url, EventSender events, OutboundReceiver outbound,
                          ConnectionOptions options) {
  if (!options.sleep) {
    options.sleep = [](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
  }
  if (!options.random) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    options.random = [engine] { return (*engine)(); };
  }
  // Everything of the task runs on one strand: its handlers never run concurrently, whatever the
  // number of runtime workers.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(ex),
                          run_on_strand(std::move(url), std::move(events), std::move(outbound), std::move(options)),
                          asio::use_awaitable);
}

std::pair<SignalingSender, EventReceiver> spawn(asio::any_io_executor executor, std::string url,
                                                ConnectionOptions options) {
  auto [out_tx, out_rx] = common::make_channel<std::string>();
  auto [ev_tx, ev_rx] = common::make_channel<SignalingEvent>();
  asio::co_spawn(executor, run(std::move(url), std::move(ev_tx), std::move(out_rx), std::move(options)),
                 [](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     VCA_ERROR(kTarget, "signaling task failed", {"err", e.what()});
                   }
                 });
  return {SignalingSender(std::move(out_tx)), std::move(ev_rx)};
}

std::pair<SignalingSender, EventReceiver> spawn(std::string url) {
  return spawn(common::Runtime::current()->io().get_executor(), std::move(url));
}

}  // namespace signaling
