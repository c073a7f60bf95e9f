// Clipboard copies both ways at once through the real agent on an Xvfb display (Node signaling
// server, webrtcbin viewer in this process, xclip as the machine's other X client): a 32 MiB copy of
// the machine's goes to the viewer while the viewer's own 32 MiB copy comes in, and both arrive whole.
// An honest viewer, pacing by its own queue, never meets the agent's bound on what it holds unhandled.
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "session/agent_fixture.h"
#include "session/technician.h"
#include "support/xvfb.h"
#include "transfer/sha256.h"

namespace {

using transfer_test::sha256;

// Numbered lines with a two-byte character in each, `size` bytes in all.
std::string numbered_text(std::size_t size, const char* tag) {
  std::string text;
  char line[48];
  for (std::size_t i = 0; text.size() + 20 <= size; ++i) {
    std::snprintf(line, sizeof line, "%s %07zu \xC3\xA9\n", tag, i % 10000000);
    text += line;
  }
  text.append(size - text.size(), 'x');
  return text;
}

TEST(ClipboardAgent, ALargeCopyEachWayAtOnceBothArriveWhole) {
  constexpr std::size_t kSize = 32u << 20;
  std::string error;
  auto xvfb = test_support::Xvfb::start("640x480x24", &error);
  ASSERT_TRUE(xvfb) << error;
  test_support::ScopedDisplay display(xvfb->display());
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  Agent agent(server.port, xvfb->display());
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();
  Technician tech(server.port);
  ASSERT_TRUE(tech.connect(agent.device_id, agent.password)) << agent.child->out();
  ASSERT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << agent.child->out();
  ASSERT_TRUE(agent.child->wait_for("clipboard sharing active", 60s)) << agent.child->out();
  std::this_thread::sleep_for(1s);  // the watcher has taken the start content as seen
  auto& viewer = *tech.viewer;

  const std::string machine_copy = numbered_text(kSize, "machine");
  const std::string viewer_copy = numbered_text(kSize, "viewer");
  FILE* xclip = popen("xclip -selection clipboard -i", "w");
  ASSERT_NE(xclip, nullptr);
  fwrite(machine_copy.data(), 1, machine_copy.size(), xclip);
  ASSERT_EQ(pclose(xclip), 0);

  std::thread sending([&] {
    EXPECT_TRUE(viewer.send_text(
        "clipboard", Json{{"t", "clip"}, {"seq", 1}, {"format", "text"}, {"bytes", kSize}}.dump()));
    for (std::size_t at = 0; at < kSize; at += 16'384) {
      while (viewer.buffered_amount("clipboard") > 131'072) std::this_thread::sleep_for(1ms);
      std::string_view slice = std::string_view(viewer_copy).substr(at, 16'384);
      ASSERT_TRUE(viewer.send_binary("clipboard", std::vector<std::uint8_t>(slice.begin(), slice.end())));
    }
    EXPECT_TRUE(viewer.send_text("clipboard", Json{{"t", "end"}, {"seq", 1}}.dump()));
  });

  std::string received;
  std::optional<Json> header, end, ok;
  while (!end || !ok) {
    auto m = viewer.pop_message("clipboard", 120s);
    if (!m) break;
    if (!m->is_string) {
      received += m->data;
      continue;
    }
    Json j = Json::parse(m->data);
    if (j["t"] == "clip") header = j;
    else if (j["t"] == "end") end = j;
    else if (j["t"] == "ok") ok = j;
    else ADD_FAILURE() << m->data;
  }
  sending.join();
  ASSERT_TRUE(header) << agent.child->out();
  EXPECT_EQ((*header)["bytes"], kSize);
  ASSERT_TRUE(end) << received.size() << " bytes of the machine's copy arrived; " << agent.child->out();
  EXPECT_EQ(sha256(received), sha256(machine_copy));
  ASSERT_TRUE(ok) << "the viewer's copy was not applied; " << agent.child->out();
  EXPECT_EQ((*ok)["seq"], 1);
  for (const auto& line : agent.child->lines()) {
    EXPECT_FALSE(contains(line, "the viewer sends more than it reads")) << line;
    EXPECT_FALSE(contains(line, "session ended")) << line;
  }
}

}  // namespace
