// GLib and GStreamer messages go into the agent's log under "gstreamer", and the filter governs them.
// A program of its own: GStreamer's threshold is taken from the filter when GStreamer starts.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "webrtc/peer_connection.h"

namespace {

TEST(GstreamerLog, ForwardedUnderItsOwnTargetAndFiltered) {
  test_support::LogCapture capture("velkarion_connect_agent=info,gstreamer=warn");
  ASSERT_TRUE(webrtc::ensure_gstreamer());

  GstDebugCategory* category = _gst_debug_category_new("vca-test", 0, "test category");
  GST_CAT_WARNING(category, "a warning from an element");
  GST_CAT_INFO(category, "an info line below the filter");
  g_log("vca-domain", G_LOG_LEVEL_WARNING, "a glib warning");
  g_log("vca-domain", G_LOG_LEVEL_DEBUG, "a glib debug line");

  EXPECT_TRUE(capture.contains("gstreamer: a warning from an element")) << capture.text();
  EXPECT_TRUE(capture.contains("vca-test")) << capture.text();
  EXPECT_TRUE(capture.contains("gstreamer: a glib warning")) << capture.text();
  EXPECT_FALSE(capture.contains("below the filter")) << capture.text();
  EXPECT_FALSE(capture.contains("glib debug")) << capture.text();
}

}  // namespace
