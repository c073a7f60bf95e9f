// Clipboard copies both ways at once through the real agent on an Xvfb display (Node signaling
// server, webrtcbin viewer in this process, xclip as the machine's other X client): a 32 MiB copy of
// the machine's goes to the viewer while the viewer's own 32 MiB copy comes in, and both arrive whole.
// An honest viewer, pacing by its own queue, never meets the agent's bound on what it holds unhandled,
// with or without a get on the transfer channel at the same time.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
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

// A session on a private Xvfb with the clipboard channel up.
struct ClipboardSession {
  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<test_support::ScopedDisplay> display;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<Technician> tech;

  void start() {
    std::string error;
    xvfb = test_support::Xvfb::start("640x480x24", &error);
    ASSERT_TRUE(xvfb) << error;
    display = std::make_unique<test_support::ScopedDisplay>(xvfb->display());
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port, xvfb->display());
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
    tech = std::make_unique<Technician>(server->port);
    ASSERT_TRUE(tech->connect(agent->device_id, agent->password)) << agent->child->out();
    ASSERT_EQ(tech->viewer->wait_channels(6, 90).size(), 6u) << agent->child->out();
    ASSERT_TRUE(agent->child->wait_for("clipboard sharing active", 60s)) << agent->child->out();
    std::this_thread::sleep_for(1s);  // the watcher has taken the start content as seen
  }

  // A 32 MiB copy of the machine's to the viewer while the viewer's own 32 MiB copy comes in; both
  // arrive whole.
  void copy_each_way() {
    constexpr std::size_t kSize = 32u << 20;
    auto& viewer = *tech->viewer;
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
        ASSERT_TRUE(viewer.wait_buffered_at_most("clipboard", 131'072, 60s))
            << "the viewer's queue stopped draining " << at << " bytes into the copy";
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
    ASSERT_TRUE(header) << agent->child->out();
    EXPECT_EQ((*header)["bytes"], kSize);
    ASSERT_TRUE(end) << received.size() << " bytes of the machine's copy arrived; " << agent->child->out();
    EXPECT_EQ(sha256(received), sha256(machine_copy));
    ASSERT_TRUE(ok) << "the viewer's copy was not applied; " << agent->child->out();
    EXPECT_EQ((*ok)["seq"], 1);
  }

  void expect_no_session_ended() {
    for (const auto& line : agent->child->lines()) {
      EXPECT_FALSE(contains(line, "the viewer sends more than it reads")) << line;
      EXPECT_FALSE(contains(line, "session ended")) << line;
    }
  }
};

TEST(ClipboardAgent, ALargeCopyEachWayAtOnceBothArriveWhole) {
  ClipboardSession session;
  ASSERT_NO_FATAL_FAILURE(session.start());
  ASSERT_NO_FATAL_FAILURE(session.copy_each_way());
  session.expect_no_session_ended();
}

// The same during a get on the transfer channel: each channel's queue paces its own sender, and the
// copies arrive whole beside the get's frames.
TEST(ClipboardAgent, ALargeCopyEachWayDuringAGetAllArriveWhole) {
  constexpr std::size_t kGetSize = 128u << 20;
  ClipboardSession session;
  ASSERT_NO_FATAL_FAILURE(session.start());
  const std::filesystem::path file = std::filesystem::path(session.agent->home.path()) / "get.bin";
  std::string content(kGetSize, '\0');
  std::mt19937_64 random(3);
  for (auto& c : content) c = static_cast<char>(random());
  std::ofstream(file, std::ios::binary) << content;
  auto& viewer = *session.tech->viewer;
  ASSERT_TRUE(viewer.send_text("transfer", Json{{"t", "get"}, {"id", "g"}, {"path", file.string()}}.dump()));
  auto sending = viewer.pop_message("transfer", 60s);
  ASSERT_TRUE(sending && sending->is_string) << session.agent->child->out();
  ASSERT_EQ(Json::parse(sending->data)["t"], "sending") << sending->data;

  std::string fetched;
  std::atomic<std::size_t> fetched_bytes{0};
  std::optional<Json> sent;
  std::thread getting([&] {
    while (auto m = viewer.pop_message("transfer", 120s)) {
      if (!m->is_string) {
        fetched += m->data;
        fetched_bytes = fetched.size();
        continue;
      }
      Json j = Json::parse(m->data);
      if (j["t"] == "progress") continue;
      sent = j;
      break;
    }
  });
  session.copy_each_way();
  const std::size_t fetched_at_copies_end = fetched_bytes;
  getting.join();
  ASSERT_TRUE(sent) << session.agent->child->out();
  EXPECT_EQ((*sent)["t"], "sent") << sent->dump();
  EXPECT_EQ(sha256(fetched), sha256(content));
  std::printf("the get had brought %zu of %zu bytes when both copies were through\n", fetched_at_copies_end,
              kGetSize);
  session.expect_no_session_ended();
}

}  // namespace
