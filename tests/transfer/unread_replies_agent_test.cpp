// A viewer that stops reading its "transfer" channel and goes on asking, against the real agent binary
// (Node signaling server, webrtcbin viewer in this process): the agent answers only as fast as the
// viewer takes its answers, so what it holds stays bounded, and every answer arrives once it reads.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/agent_fixture.h"
#include "session/technician.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;

using test_support::rss_kib;

size_t count_lines(const ChildProcess& out, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : out.lines()) n += contains(l, needle);
  return n;
}

// True once `value()` has stopped changing: the same for a whole second.
template <typename F>
bool settles(F value) {
  return test_support::eventually(
      [&] {
        const auto before = value();
        std::this_thread::sleep_for(1s);
        return value() == before;
      },
      120s);
}

class UnreadReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    // Info level: one line per request handled, none per message.
    agent = std::make_unique<Agent>(server->port, std::nullopt,
                                    std::map<std::string, std::optional<std::string>>{
                                        {"VELKARION_LOG", "velkarion_connect_agent=info"}});
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
    files = fs::path(agent->home.path()) / "files";
    fs::create_directories(files);
  }

  std::unique_ptr<Technician> join() {
    auto tech = std::make_unique<Technician>(server->port);
    EXPECT_TRUE(tech->connect(agent->device_id, agent->password)) << tech->socket.out() << agent->child->out();
    EXPECT_EQ(tech->viewer->wait_channels(6, 90).size(), 6u) << agent->child->out();
    return tech;
  }

  void leave(Technician& tech) {
    tech.leave();
    auto ended = agent->child->wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from);
    ASSERT_TRUE(ended) << agent->child->out();
    from = ended->first + 1;
  }

  // A memory bound of the agent, measured from outside. AddressSanitizer holds freed blocks back (up to
  // 256 MB) before it reuses them, so under it the figure is its own and only reported.
  void expect_grown_less_than(long before_kib, long limit_bytes, const char* what) {
    const long grown = rss_kib(agent->child->pid()) - before_kib;
    std::printf("the agent's memory grew by %ld KiB %s\n", grown, what);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(grown * 1024, limit_bytes) << what;
#endif
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  fs::path files;
  size_t from = 0;
};

TEST_F(UnreadReplies, ListingsWaitForAViewerThatStopsReadingAndAllArriveOnceItReads) {
  const fs::path folder = files / "many";
  fs::create_directories(folder);
  for (int i = 0; i < 600; ++i) std::ofstream(folder / ("entry-" + std::to_string(100000 + i) + ".txt")) << i;
#if defined(__SANITIZE_ADDRESS__)
  // Each listing costs an instrumented agent some 100 ms; fewer keep the run inside its time limit.
  constexpr int kRequests = 500;
#else
  constexpr int kRequests = 4000;
#endif

  auto tech = join();
  auto& viewer = *tech->viewer;
  const long before = rss_kib(agent->child->pid());
  ASSERT_TRUE(viewer.stop_reading());
  for (int i = 0; i < kRequests; ++i)
    ASSERT_TRUE(viewer.send_text("transfer", Json{{"t", "list"}, {"id", "l" + std::to_string(i)}, {"path", folder.string()}}.dump()));
  ASSERT_TRUE(test_support::eventually([&] { return viewer.buffered_amount("transfer") == 0; }, 120s));
  const auto handled = [&] { return count_lines(*agent->child, "viewer is listing a directory"); };
  ASSERT_TRUE(settles(handled));
  // Every listing is some 40 KB: a few dozen fill what the association holds and the channel's queue.
  std::printf("%zu of %d listings answered while the viewer did not read\n", handled(), kRequests);
  EXPECT_LT(handled(), size_t(kRequests / 5)) << "answered without being read";
  expect_grown_less_than(before, 100'000'000L, "while the listings waited");

  viewer.read_again();
  for (int i = 0; i < kRequests; ++i) {
    auto m = viewer.pop_message("transfer", 120s);
    ASSERT_TRUE(m) << "listing " << i << ", " << handled() << " handled";
    Json reply = Json::parse(m->data);
    ASSERT_EQ(reply["t"], "listing") << m->data.substr(0, 200);
    EXPECT_EQ(reply["id"], "l" + std::to_string(i));
    EXPECT_EQ(reply["entries"].size(), 600u);
  }
  leave(*tech);

  auto next = join();
  EXPECT_TRUE(next->viewer->send_text("transfer", Json{{"t", "list"}, {"id", "after"}, {"path", folder.string()}}.dump()));
  auto m = next->viewer->pop_message("transfer", 60s);
  ASSERT_TRUE(m) << agent->child->out();
  EXPECT_EQ(Json::parse(m->data)["id"], "after");
  leave(*next);
}

TEST_F(UnreadReplies, AGetToAViewerThatStopsReadingStaysPaced) {
  const fs::path big = files / "big.bin";
  constexpr long kSize = 200L << 20;
  {
    std::ofstream f(big, std::ios::binary);
    const std::string block(1 << 20, 'g');
    for (long at = 0; at < kSize; at += block.size()) f << block;
  }
  auto tech = join();
  auto& viewer = *tech->viewer;
  ASSERT_TRUE(viewer.send_text("transfer", Json{{"t", "get"}, {"id", "g"}, {"path", big.string()}}.dump()));
  auto sending = viewer.pop_message("transfer", 60s);
  ASSERT_TRUE(sending) << agent->child->out();
  EXPECT_EQ(Json::parse(sending->data)["t"], "sending");
  const long before = rss_kib(agent->child->pid());
  ASSERT_TRUE(viewer.stop_reading());
  size_t received = 0;
  const auto take = [&](std::chrono::milliseconds wait) {
    while (auto m = viewer.pop_message("transfer", wait)) {
      if (m->is_string) return std::optional<Json>(Json::parse(m->data));
      received += m->data.size();
    }
    return std::optional<Json>();
  };
  // What was on its way when the window closed still comes; then nothing.
  ASSERT_TRUE(settles([&] {
    take(0ms);
    return received;
  }));
  EXPECT_LT(received, size_t(kSize / 2));
  expect_grown_less_than(before, 100'000'000L, "while a 200 MiB get waited");

  viewer.read_again();
  auto sent = take(120s);
  ASSERT_TRUE(sent) << received << " bytes received; " << agent->child->out();
  EXPECT_EQ(*sent, Json::parse(R"({"t":"sent","id":"g"})"));
  EXPECT_EQ(received, size_t(kSize));
  leave(*tech);
}

// Once the viewer's requests wait for their answers to be taken, a viewer that goes on streaming binary
// frames is not kept in memory without end: past the bound the agent ends its session, and the next
// viewer gets in.
TEST_F(UnreadReplies, BinaryFramesBehindAWaitingRequestEndTheSessionAtTheBound) {
  const fs::path folder = files / "many";
  fs::create_directories(folder);
  for (int i = 0; i < 600; ++i) std::ofstream(folder / ("entry-" + std::to_string(100000 + i) + ".txt")) << i;
  auto tech = join();
  auto& viewer = *tech->viewer;
  const long before = rss_kib(agent->child->pid());
  ASSERT_TRUE(viewer.stop_reading());
  constexpr size_t kRequests = 300;
  for (size_t i = 0; i < kRequests; ++i)
    ASSERT_TRUE(viewer.send_text("transfer", Json{{"t", "list"}, {"id", "l" + std::to_string(i)}, {"path", folder.string()}}.dump()));
  // Once the answers fill what the association and the channel hold, the next listing waits.
  const auto handled = [&] { return count_lines(*agent->child, "viewer is listing a directory"); };
  ASSERT_TRUE(settles(handled));
  ASSERT_LT(handled(), kRequests) << "every listing was answered to a viewer that did not read";
  const std::vector<std::uint8_t> frame(64 * 1024 - 1, 0x42);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  size_t frames = 0;
  const auto warned = [&] { return count_lines(*agent->child, "the viewer sends more than it reads; ending the session"); };
  while (std::chrono::steady_clock::now() < give_up && warned() == 0) {
    // The viewer's own queue is kept short, as a browser's would be paced.
    if (viewer.buffered_amount("transfer") > (1u << 20)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (!viewer.send_binary("transfer", frame)) break;
    ++frames;
  }
  std::printf("%zu frames of 64 KiB sent before the session ended\n", frames);
  auto warn = agent->child->wait_line(
      [](const std::string& l) { return contains(l, "the viewer sends more than it reads; ending the session"); }, 30s);
  ASSERT_TRUE(warn) << agent->child->out();
  EXPECT_TRUE(contains(warn->second, "label=transfer")) << warn->second;
  auto ended = agent->child->wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from);
  ASSERT_TRUE(ended) << agent->child->out();
  from = ended->first + 1;
  expect_grown_less_than(before, 50'000'000L, "while binary frames came behind waiting listings");

  auto next = join();
  leave(*next);
}

}  // namespace
