// Viewers that close the session's channels before they leave, against the real agent binary (Node
// signaling server, webrtcbin viewer in this process). webrtcbin lets go of a channel the viewer
// closed; the session's end must not reach for it afterwards, and the next viewer is served as ever.
// GStreamer's target is on, so whatever GLib says of the agent's calls shows in its log.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/eventually.h"
#include "technician.h"

namespace {

// GLib's own complaints (a CRITICAL, a GObject WARNING) are forwarded with the domain they came from.
bool glib_complaint(const std::string& line) { return contains(line, "domain=GLib") || contains(line, "GLib-GObject"); }

TEST(ClosedChannels, ViewersThatCloseChannelsBeforeLeavingLeaveTheAgentWhole) {
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  // G_SLICE=always-malloc: GLib's own allocator would hide a freed channel from AddressSanitizer.
  Agent agent(server.port, std::nullopt,
              {{"VELKARION_LOG", "velkarion_connect_agent=info,gstreamer=warn"}, {"G_SLICE", "always-malloc"}});
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  auto& out = *agent.child;
  size_t from = 0;

  auto session = [&](const std::vector<std::string>& to_close) {
    Technician tech(server.port);
    ASSERT_TRUE(tech.connect(agent.device_id, agent.password)) << tech.socket.out() << out.out();
    ASSERT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << out.out();
    for (const auto& label : kLabels) ASSERT_TRUE(tech.viewer->send_text(label, "{}")) << label;
    for (const auto& label : to_close) {
      tech.viewer->close_channel(label);
      // Closed at both ends once the agent's side has reset its stream too.
      ASSERT_TRUE(test_support::eventually([&] { return tech.viewer->is_closed(label); }, 30s)) << label;
    }
    // webrtcbin drops a closed channel a moment after it reported the close.
    std::this_thread::sleep_for(1s);
    tech.leave();
    auto ended = out.wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from);
    ASSERT_TRUE(ended) << out.out();
    from = ended->first + 1;
  };

  ASSERT_NO_FATAL_FAILURE(session({"transfer"}));
  ASSERT_NO_FATAL_FAILURE(session(kLabels));
  ASSERT_NO_FATAL_FAILURE(session({}));

  EXPECT_FALSE(out.wait(1ms)) << "the agent ended: " << out.out();
  out.stop();
  for (const auto& line : out.lines()) EXPECT_FALSE(glib_complaint(line)) << line;
}

}  // namespace
