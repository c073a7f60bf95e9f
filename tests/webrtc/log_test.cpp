// GLib and GStreamer messages go into the agent's log under "gstreamer", and the filter governs them.
// A program of its own: GStreamer's threshold is taken from the filter when GStreamer starts.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "webrtc/peer_connection.h"

namespace {

namespace asio = boost::asio;

TEST(GstreamerLog, ForwardedUnderItsOwnTargetFilteredAndWithoutTurnSecrets) {
  test_support::LogCapture capture("velkarion_connect_agent=info,gstreamer=debug");
  ASSERT_TRUE(webrtc::ensure_gstreamer());

  GstDebugCategory* category = _gst_debug_category_new("vca-test", 0, "test category");
  GST_CAT_WARNING(category, "a warning from an element");
  GST_CAT_LOG(category, "a log line below the filter");
  g_log("vca-domain", G_LOG_LEVEL_WARNING, "a glib warning");

  EXPECT_TRUE(capture.contains("gstreamer: a warning from an element")) << capture.text();
  EXPECT_TRUE(capture.contains("vca-test")) << capture.text();
  EXPECT_TRUE(capture.contains("gstreamer: a glib warning")) << capture.text();
  EXPECT_FALSE(capture.contains("below the filter")) << capture.text();

  // webrtcbin's ICE layer prints the TURN URI it is given at debug level; the password stays out.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  webrtc::Configuration config;
  config.local_addresses = {"127.0.0.1"};
  config.ice_servers = {{{"turn:127.0.0.1:3478?transport=udp"}, "1700000000:agent", "s3cr3t+pass"}};
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        auto op = webrtc::PeerConnection::create(io.get_executor(), config);
        auto pc = co_await std::move(op);
        if (!pc) co_return false;
        auto close = pc->close();
        co_await std::move(close);
        co_return true;
      },
      asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  guard.reset();
  worker.join();
  EXPECT_TRUE(capture.contains("turn://***@127.0.0.1")) << "the TURN URI was expected in GStreamer's debug lines";
  EXPECT_FALSE(capture.contains("s3cr3t")) << capture.text();
  EXPECT_FALSE(capture.contains("s3cr3t%2Bpass"));
}

}  // namespace
