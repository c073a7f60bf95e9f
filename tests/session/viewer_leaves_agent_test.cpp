// A session ends once, when its viewer is gone by whatever sign it gives, and nothing it asked for
// outlives it: the real agent binary, the signaling server of tools/ (with its test hooks, to hand the
// agent a late "peer_gone") and webrtcbin viewers in this process. The next viewer must get in at once.
//
// VCA_LEAVING_ROUNDS=N (by hand) runs N endings of each kind with random timing in the middle of the
// viewer's requests and prints the time until the next viewer had its six channels.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "support/eventually.h"
#include "technician.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Leaving { AbortsItsAssociation, ClosesItsConnection };

const char* name_of(Leaving how) {
  return how == Leaving::AbortsItsAssociation ? "aborts its SCTP association" : "closes its connection";
}

// Leaves without a word on signaling: the server sends the agent no "peer_gone".
void leave_without_peer_gone(Technician& tech, Leaving how) {
  ASSERT_TRUE(tech.viewer->abort_association());
  if (how == Leaving::ClosesItsConnection) tech.viewer->close_dtls();
}

std::optional<size_t> wait_log(ChildProcess& out, const std::string& needle, size_t from,
                               std::chrono::milliseconds limit = 60s) {
  auto line = out.wait_line([&](const std::string& l) { return contains(l, needle); }, limit, from);
  if (!line) return std::nullopt;
  return line->first;
}

size_t count_after(const ChildProcess& out, const std::string& needle, size_t from) {
  const auto lines = out.lines();
  return static_cast<size_t>(
      std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                    [&](const std::string& l) { return contains(l, needle); }));
}

std::optional<std::string> stored_unattended_hash(const std::string& home) {
  std::error_code ec;
  // The agent's folders change while this looks: an entry that went is passed over, never thrown.
  for (std::filesystem::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "credentials.json") continue;
    std::ifstream in(it->path());
    auto j = Json::parse(in, nullptr, false);
    if (j.is_object() && j.contains("unattended_hash") && j["unattended_hash"].is_string())
      return j["unattended_hash"].get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

class ViewerLeaves : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(std::vector<std::string>{"--test-hooks"});
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port);
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
  }

  ChildProcess& out() { return *agent->child; }

  // Connects a technician, waiting while the agent still says it is in a session; the time from the
  // call until its six channels arrived.
  std::chrono::milliseconds connect_six(Technician& tech) {
    const auto asked = Clock::now();
    EXPECT_TRUE(tech.connect_when_let_in(agent->device_id, agent->password, "already in a session", 60s))
        << tech.socket.out() << out().out();
    EXPECT_EQ(tech.viewer->wait_channels(6, 90).size(), 6u) << out().out();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  }

  // The session answers on its channels: each refuses a message it cannot read (which only a handler
  // that still runs logs), and a listing comes back on "transfer".
  void expect_answering(Technician& tech, size_t from) {
    for (const auto& label : kLabels) EXPECT_TRUE(tech.viewer->send_text(label, R"({"t":"x"})")) << label;
    for (const char* refused : {"control message", "unrecognised diagnostics message",
                                "unrecognised transfer message", "clipboard message", "remediate message"})
      EXPECT_TRUE(wait_log(out(), refused, from)) << refused << "\n" << out().out();
    const std::string listing = R"({"t":"list","id":"still-there","path":")" + agent->home.path() + R"("})";
    ASSERT_TRUE(tech.viewer->send_text("transfer", listing));
    bool answered = false;
    while (auto reply = tech.viewer->pop_message("transfer", 30s)) {
      auto j = Json::parse(reply->data, nullptr, false);
      if (!j.is_discarded() && j.value("id", "") == "still-there") {
        answered = true;
        break;
      }
    }
    EXPECT_TRUE(answered) << out().out();
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
};

// "peer_gone" naming a session that has ended, arriving during the next one, ends nothing: that session
// goes on answering, and when its viewer then just closes its connection the next viewer gets in.
TEST_F(ViewerLeaves, AStalePeerGoneEndsNothingAndAViewerThatClosesIsNoticedAtOnce) {
  std::string first_id;
  {
    Technician first(server->port);
    connect_six(first);
    first_id = first.session_id;
    first.leave();
    ASSERT_TRUE(wait_log(out(), "INFO velkarion_connect_agent: session ended", 0)) << out().out();
  }
  Technician second(server->port);
  connect_six(second);
  const size_t from = out().lines().size();
  second.to_device(agent->device_id,
                   Json{{"type", "peer_gone"}, {"data", {{"session_id", first_id}, {"reason", "viewer left"}}}}.dump());
  ASSERT_TRUE(wait_log(out(), "ignoring peer_gone for a session that is not the current one", from)) << out().out();
  expect_answering(second, from);
  EXPECT_EQ(count_after(out(), "session ended", from), 0u) << out().out();

  Technician third(server->port);
  leave_without_peer_gone(second, Leaving::ClosesItsConnection);
  const auto waited = connect_six(third);
  std::printf("the next viewer had its six channels %lld ms after the viewer closed its connection\n",
              static_cast<long long>(waited.count()));
  EXPECT_EQ(count_after(out(), "INFO velkarion_connect_agent: session ended", from), 1u) << out().out();
  EXPECT_LT(waited, 20s) << "noticed only by the ICE timeout" << out().out();
}

// A viewer that leaves in the middle of its requests: the session ends at once, once, and the next
// viewer has its six channels and a put and get of its own that match.
TEST_F(ViewerLeaves, AViewerThatLeavesMidRequestLetsTheNextOneInAtOnce) {
  const char* rounds_text = std::getenv("VCA_LEAVING_ROUNDS");
  const int rounds = rounds_text && *rounds_text ? std::max(1, std::atoi(rounds_text)) : 1;
  std::mt19937 rng(std::random_device{}());
  // A file large enough that its get is still under way when the viewer leaves.
  const std::filesystem::path big = std::filesystem::path(agent->home.path()) / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block(1 << 20, 'v');
    for (int i = 0; i < 32; ++i) f << block;
  }
  const std::vector<std::string> requests = {
      Json{{"t", "get"}, {"id", "g"}, {"path", big.string()}}.dump(),
      Json{{"t", "put"}, {"id", "p"}, {"name", "in.bin"}, {"size", 50'000'000}}.dump(),
      R"({"t":"ua","enable":true,"password":"Zq7#long-pass"})",
      R"({"t":"dx","id":"inv","cmd":"inventory"})",
  };
  const char* labels[] = {"transfer", "transfer", "control", "diagnostics"};
  std::vector<long long> times_ms;
  auto tech = std::make_unique<Technician>(server->port);
  connect_six(*tech);
  for (int round = 0; round < rounds; ++round) {
    for (Leaving how : {Leaving::AbortsItsAssociation, Leaving::ClosesItsConnection}) {
      for (size_t r = 0; r < requests.size(); ++r) {
        SCOPED_TRACE(std::string(name_of(how)) + " during " + requests[r]);
        const size_t from = out().lines().size();
        ASSERT_TRUE(tech->viewer->send_text(labels[r], requests[r]));
        if (r == 1) tech->viewer->send_binary("transfer", std::vector<std::uint8_t>(16'000, 0x42));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
        auto next = std::make_unique<Technician>(server->port);
        leave_without_peer_gone(*tech, how);
        const auto waited = connect_six(*next);
        times_ms.push_back(waited.count());
        EXPECT_EQ(count_after(out(), "INFO velkarion_connect_agent: session ended", from), 1u) << out().out();
        tech = std::move(next);
        if (rounds == 1 && r > 0) break;  // in CI: one ending during a get, and one during a put, each way
      }
    }
  }
  // The last viewer's own put and get.
  const std::string payload(200'000, 'q');
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  ASSERT_TRUE(tech->viewer->send_text("transfer", Json{{"t", "put"}, {"id", "mine"}, {"name", "mine.bin"},
                                                       {"size", bytes.size()}}.dump()));
  std::string saved_path;
  bool ready = false;
  while (auto reply = tech->viewer->pop_message("transfer", 30s)) {
    auto j = Json::parse(reply->data, nullptr, false);
    if (j.is_discarded() || j.value("id", "") != "mine") continue;
    if (j.value("t", "") == "ready" && !ready) {
      ready = true;
      for (size_t at = 0; at < bytes.size(); at += 16'000)
        ASSERT_TRUE(tech->viewer->send_binary(
            "transfer", std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 16'000))));
      ASSERT_TRUE(tech->viewer->send_text("transfer", R"({"t":"done","id":"mine"})"));
    } else if (j.value("t", "") == "saved") {
      saved_path = j.value("path", "");
      break;
    } else if (j.value("t", "") == "err") {
      ADD_FAILURE() << reply->data;
      break;
    }
  }
  ASSERT_FALSE(saved_path.empty()) << out().out();
  ASSERT_TRUE(tech->viewer->send_text("transfer", Json{{"t", "get"}, {"id", "back"}, {"path", saved_path}}.dump()));
  std::string got;
  while (auto reply = tech->viewer->pop_message("transfer", 30s)) {
    if (!reply->is_string) {
      got += reply->data;
      continue;
    }
    auto j = Json::parse(reply->data, nullptr, false);
    if (!j.is_discarded() && j.value("id", "") == "back" && (j.value("t", "") == "sent" || j.value("t", "") == "err"))
      break;
  }
  EXPECT_TRUE(got == payload) << "got " << got.size() << " bytes of " << payload.size();
  std::sort(times_ms.begin(), times_ms.end());
  std::printf("next viewer's six channels after %zu endings: min %lld ms, median %lld ms, max %lld ms\n",
              times_ms.size(), times_ms.front(), times_ms[times_ms.size() / 2], times_ms.back());
  for (long long t : times_ms) EXPECT_LT(t, 20'000) << "noticed only by the ICE timeout";
}

// A viewer that queues far more unattended-access changes than the agent gets through and then leaves:
// what it queued is dropped with its session, so the next viewer's "off" stays off.
TEST_F(ViewerLeaves, UnattendedChangesQueuedByAViewerThatLeftAreDropped) {
  size_t ended_at = 0;
  size_t applied_before = 0;
  {
    Technician flooding(server->port);
    connect_six(flooding);
    for (int i = 0; i < 2'000; ++i)
      ASSERT_TRUE(flooding.viewer->send_text("control", R"({"t":"ua","enable":true,"password":"Zq7#long-pass"})"));
    for (int i = 0; i < 20'000; ++i)
      ASSERT_TRUE(flooding.viewer->send_text("control", R"({"t":"ua","enable":false})"));
    ASSERT_TRUE(wait_log(out(), "technician changed unattended access", 0)) << out().out();
    const size_t from = out().lines().size();
    applied_before = count_after(out(), "technician changed unattended access", 0);
    flooding.leave();
    auto ended = wait_log(out(), "INFO velkarion_connect_agent: session ended", from);
    ASSERT_TRUE(ended) << out().out();
    ended_at = *ended;
  }
  Technician next(server->port);
  connect_six(next);
  const size_t from = out().lines().size();
  ASSERT_TRUE(next.viewer->send_text("control", R"({"t":"ua","enable":false})"));
  ASSERT_TRUE(wait_log(out(), "technician changed unattended access", from)) << out().out();
  // Long enough for a dead session's queue to have undone it many times over.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(stored_unattended_hash(agent->home.path()).has_value());
  const size_t after_end = count_after(out(), "technician changed unattended access", ended_at) - 1;
  std::printf("unattended-access changes of 22,000 applied before the viewer left: %zu, after the session ended: %zu\n",
              applied_before, after_end);
  EXPECT_LT(applied_before, 22'000u) << "nothing was left waiting when the viewer left";
  EXPECT_LE(after_end, 1u) << out().out().substr(0, 4000);
}

}  // namespace
