// A bound on the size of one inbound WebSocket frame. Beast bounds only whole messages
// (read_message_max), and a message of many small frames is a different case from one huge frame, so
// the frames are bounded beneath the WebSocket layer: the server's bytes are scanned for frame headers
// as they arrive, and a header that declares a payload over the limit fails the read before that
// payload is taken in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace signaling {

// The largest payload of one inbound frame. A whole message may be larger (it is bounded on its own).
inline constexpr uint64_t kInboundFrameMax = 16u * 1024u * 1024u;

// The read error of a frame over kInboundFrameMax.
boost::system::error_code frame_too_large_error();

// Follows the bytes a WebSocket client receives: first the server's opening answer (HTTP, up to its
// blank line), then frame after frame. Frames follow only an answer of status 101: any other answer
// is a refusal with a body of its own (which the WebSocket layer bounds and reports), and every byte
// after its status line is passed on unscanned. Portable logic, fed by FrameLimitedStream.
class FrameScanner {
 public:
  // Takes the next bytes received and returns how many of them may be passed on: all of them, or,
  // when a frame header among them declares a payload over kInboundFrameMax, the bytes before the last byte
  // of its length (so the reader above never holds that header whole). From then on failed() is true
  // and nothing more may be passed on.
  size_t scan(std::span<const unsigned char> bytes);
  bool failed() const { return failed_; }

 private:
  enum class Phase { Answer, Header, Payload, Refused };
  Phase phase_ = Phase::Answer;
  // The start of the status line ("HTTP/1.1 101 "), enough to read the status.
  unsigned char status_line_[16] = {};
  size_t status_have_ = 0;
  bool status_read_ = false;
  int blank_line_matched_ = 0;  // how much of "\r\n\r\n" the answer's last bytes match
  unsigned char header_[10] = {};
  size_t header_have_ = 0;       // bytes of the header up to its length field
  size_t mask_left_ = 0;         // masking key bytes still to come (a server should send none)
  uint64_t payload_left_ = 0;
  bool failed_ = false;
};

// A stream between Beast's WebSocket layer and the transport (TCP or TLS) that passes every byte read
// through a FrameScanner and fails the read of a frame over kInboundFrameMax with frame_too_large_error().
// The bytes of the same read before that frame are passed on first. Writes pass through untouched.
template <typename Next>
class FrameLimitedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <typename... Args>
  explicit FrameLimitedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

 private:
  template <typename MutableBuffers>
  struct ReadOp {
    FrameLimitedStream& stream;
    MutableBuffers buffers;
    enum class Step { Start, Reading, Refusing } step = Step::Start;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      switch (step) {
        case Step::Start:
          if (stream.scanner_.failed()) {
            // Completed from the executor, never from inside the initiating call.
            step = Step::Refusing;
            boost::asio::post(std::move(self));
            return;
          }
          step = Step::Reading;
          stream.next_.async_read_some(buffers, std::move(self));
          return;
        case Step::Refusing:
          self.complete(frame_too_large_error(), 0);
          return;
        case Step::Reading: {
          size_t passed = 0;
          size_t left = n;
          for (auto it = boost::asio::buffer_sequence_begin(buffers);
               left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            size_t here = std::min(left, b.size());
            size_t ok = stream.scanner_.scan({static_cast<const unsigned char*>(b.data()), here});
            passed += ok;
            left -= here;
            if (ok < here) break;
          }
          // Bytes before the refused frame go up first; the refusal comes with the next read.
          if (!ec && passed == 0 && stream.scanner_.failed()) self.complete(frame_too_large_error(), 0);
          else self.complete(ec, passed);
          return;
        }
      }
    }
  };

  Next next_;
  FrameScanner scanner_;
};

// Closing the connection is the transport's business.
template <typename Next>
void teardown(boost::beast::role_type role, FrameLimitedStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, FrameLimitedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace signaling
