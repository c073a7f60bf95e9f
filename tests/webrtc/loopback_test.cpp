#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "webrtc/gst_viewer.h"
#include "webrtc/peer_connection.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Io {
 public:
  Io() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    auto f = asio::co_spawn(
        io_, [a = std::move(a), out]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(a)); },
        asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    f.get();
    return std::move(**out);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

webrtc::Configuration loopback() {
  webrtc::Configuration c;
  c.local_addresses = {"127.0.0.1"};
  return c;
}

TEST(WebrtcOffer, Prints) {
  Io io;
  auto pc = io.run(webrtc::PeerConnection::create(io.io().get_executor(), loopback()));
  ASSERT_TRUE(pc) << pc.error().to_string();
  auto track = io.run(pc->add_h264_track());
  ASSERT_TRUE(track) << track.error().to_string();
  auto ch = io.run(pc->create_data_channel("control"));
  ASSERT_TRUE(ch) << ch.error().to_string();
  auto offer = io.run(pc->create_offer());
  ASSERT_TRUE(offer) << offer.error().to_string();
  printf("%s\n", offer->sdp.c_str());
  auto st = io.run(pc->close());
  EXPECT_TRUE(st);
}

}  // namespace
