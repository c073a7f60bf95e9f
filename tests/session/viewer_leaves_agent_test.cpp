// A session ends once, when its viewer is gone by whatever sign it gives, and nothing it asked for
// outlives it: the real agent binary, the signaling server of tools/ (with its test hooks, to hand the
// agent a late "peer_gone") and webrtcbin viewers in this process. The next viewer must get in at once.
//
// VCA_LEAVING_ROUNDS=N (by hand) runs N endings of each kind with random timing in the middle of the
// viewer's requests and prints the time until the next viewer had its six channels.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "support/eventually.h"
#include "remediate/fake_adb.h"
#include "support/xvfb.h"
#include "technician.h"
#include "transfer/sha256.h"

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

// Random timing of an ending within what a viewer asked for.
void random_pause() {
  static std::mt19937 rng(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
}

// What a viewer starts before it leaves: `start` sends it and returns in its middle; `joined_at` is
// the agent's log line from which this viewer's session runs.
struct MidRequest {
  std::string name;
  std::function<void(Technician& tech, size_t joined_at)> start;
};

class ViewerLeaves : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(std::vector<std::string>{"--test-hooks"});
    ASSERT_NE(server->port, 0) << server->child.out();
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
  }

  virtual void start_agent() { agent = std::make_unique<Agent>(server->port); }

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

  // Each viewer starts one of `requests` and leaves in its middle, each way; VCA_LEAVING_ROUNDS=N runs
  // them all N times, else only the first `in_ci` run once. The last viewer then puts and gets a file.
  void leave_mid_requests(const std::vector<MidRequest>& requests, size_t in_ci) {
    const char* rounds_text = std::getenv("VCA_LEAVING_ROUNDS");
    const bool by_hand = rounds_text && *rounds_text;
    const int rounds = by_hand ? std::max(1, std::atoi(rounds_text)) : 1;
    const size_t kinds = by_hand ? requests.size() : std::min(in_ci, requests.size());
    std::map<Leaving, std::vector<long long>> times_ms;
    size_t joined_at = out().lines().size();
    auto tech = std::make_unique<Technician>(server->port);
    connect_six(*tech);
    for (int round = 0; round < rounds; ++round) {
      for (Leaving how : {Leaving::AbortsItsAssociation, Leaving::ClosesItsConnection}) {
        for (size_t r = 0; r < kinds; ++r) {
          SCOPED_TRACE(std::string(name_of(how)) + " during " + requests[r].name);
          const size_t from = out().lines().size();
          ASSERT_NO_FATAL_FAILURE(requests[r].start(*tech, joined_at));
          auto next = std::make_unique<Technician>(server->port);
          leave_without_peer_gone(*tech, how);
          joined_at = out().lines().size();
          const auto waited = connect_six(*next);
          times_ms[how].push_back(waited.count());
          EXPECT_EQ(count_after(out(), "INFO velkarion_connect_agent: session ended", from), 1u) << out().out();
          tech = std::move(next);
        }
      }
    }
    expect_own_put_and_get(*tech);
    for (auto& [how, times] : times_ms) {
      std::sort(times.begin(), times.end());
      std::printf("next viewer's six channels after %zu endings where the viewer %s: min %lld ms, median %lld ms, "
                  "max %lld ms\n",
                  times.size(), name_of(how), times.front(), times[times.size() / 2], times.back());
      for (long long t : times) EXPECT_LT(t, 20'000) << "noticed only by the ICE timeout";
    }
  }

  // A put of the viewer's own and a get of what was saved bring back the same bytes.
  void expect_own_put_and_get(Technician& tech) {
    const std::string payload(200'000, 'q');
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    ASSERT_TRUE(tech.viewer->send_text("transfer", Json{{"t", "put"}, {"id", "mine"}, {"name", "mine.bin"},
                                                        {"size", bytes.size()}}.dump()));
    std::string saved_path;
    bool ready = false;
    while (auto reply = tech.viewer->pop_message("transfer", 30s)) {
      auto j = Json::parse(reply->data, nullptr, false);
      if (j.is_discarded() || j.value("id", "") != "mine") continue;
      if (j.value("t", "") == "ready" && !ready) {
        ready = true;
        for (size_t at = 0; at < bytes.size(); at += 16'000)
          ASSERT_TRUE(tech.viewer->send_binary(
              "transfer", std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 16'000))));
        ASSERT_TRUE(tech.viewer->send_text("transfer", R"({"t":"done","id":"mine"})"));
      } else if (j.value("t", "") == "saved") {
        saved_path = j.value("path", "");
        break;
      } else if (j.value("t", "") == "err") {
        ADD_FAILURE() << reply->data;
        break;
      }
    }
    ASSERT_FALSE(saved_path.empty()) << out().out();
    ASSERT_TRUE(tech.viewer->send_text("transfer", Json{{"t", "get"}, {"id", "back"}, {"path", saved_path}}.dump()));
    std::string got;
    while (auto reply = tech.viewer->pop_message("transfer", 30s)) {
      if (!reply->is_string) {
        got += reply->data;
        continue;
      }
      auto j = Json::parse(reply->data, nullptr, false);
      if (!j.is_discarded() && j.value("id", "") == "back" && (j.value("t", "") == "sent" || j.value("t", "") == "err"))
        break;
    }
    EXPECT_EQ(transfer_test::sha256(got), transfer_test::sha256(payload)) << "got " << got.size() << " bytes of " << payload.size();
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
  // A file large enough that its get is still under way when the viewer leaves.
  const std::filesystem::path big = std::filesystem::path(agent->home.path()) / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block(1 << 20, 'v');
    for (int i = 0; i < 32; ++i) f << block;
  }
  auto sends = [](const char* label, std::string text, std::size_t then_bytes = 0) {
    return [label, text, then_bytes](Technician& tech, size_t) {
      ASSERT_TRUE(tech.viewer->send_text(label, text));
      if (then_bytes) tech.viewer->send_binary(label, std::vector<std::uint8_t>(then_bytes, 0x42));
      random_pause();
    };
  };
  // In CI: one ending during a get, and one during a put, each way.
  leave_mid_requests({{"a get", sends("transfer", Json{{"t", "get"}, {"id", "g"}, {"path", big.string()}}.dump())},
                      {"a put", sends("transfer", Json{{"t", "put"}, {"id", "p"}, {"name", "in.bin"}, {"size", 50'000'000}}.dump(),
                                      16'000)},
                      {"a \"ua\" with a password", sends("control", R"({"t":"ua","enable":true,"password":"Zq7#long-pass"})")},
                      {"a diagnostics command", sends("diagnostics", R"({"t":"dx","id":"inv","cmd":"inventory"})")}},
                     2);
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

// The agent on an Xvfb display, so its clipboard is shared, with a fake adb on its PATH whose uninstall
// of an app takes a second: a repair that is still under way when its viewer leaves, and changes
// nothing on this machine.
class ViewerLeavesOnADisplay : public ViewerLeaves {
 protected:
  void start_agent() override {
    std::string error;
    xvfb = test_support::Xvfb::start("640x480x24", &error);
    ASSERT_TRUE(xvfb) << error;
    display = std::make_unique<test_support::ScopedDisplay>(xvfb->display());
    remediate_test::add_fake_adb(tools, "List of devices attached\nSER1\tdevice\n",
                                 "[ \"$1 $3\" = '-s uninstall' ] && /bin/sleep 1\n");
    std::ofstream(tools.path("uninstall.txt")) << "Success\n";
    tools.add_script("pm", "exit 0\n");  // lists no package: the app is gone
    agent = std::make_unique<Agent>(server->port, xvfb->display(),
                                    std::map<std::string, std::optional<std::string>>{
                                        {"PATH", tools.dir() + ":/usr/bin:/bin"},
                                        {"ANDROID_HOME", std::nullopt},
                                        {"ANDROID_SDK_ROOT", std::nullopt}});
  }

  // The agent goes before the display it was started on.
  void TearDown() override { agent.reset(); }

  void wait_active(const char* what, size_t joined_at) {
    ASSERT_TRUE(wait_log(out(), what, joined_at)) << what << "\n" << out().out();
  }

  // Sets the X clipboard through another X client, which goes on owning the selection after this.
  static void copy_on_the_machine(const std::string& text) {
    FILE* xclip = popen("xclip -selection clipboard -i", "w");
    ASSERT_NE(xclip, nullptr);
    fwrite(text.data(), 1, text.size(), xclip);
    ASSERT_EQ(pclose(xclip), 0);
  }

  std::unique_ptr<test_support::Xvfb> xvfb;
  std::unique_ptr<test_support::ScopedDisplay> display;
  test_support::FakeTools tools;
};

// As above, in the middle of a clipboard copy each way and of an approved repair.
TEST_F(ViewerLeavesOnADisplay, AViewerThatLeavesMidCopyOrRepairLetsTheNextOneInAtOnce) {
  constexpr std::size_t kCopySize = 32u << 20;
  int copies = 0;
  // The machine's copy goes to the viewer; it leaves once the first of it has come.
  auto machine_copy = [&](Technician& tech, size_t joined_at) {
    ASSERT_NO_FATAL_FAILURE(wait_active("clipboard sharing active", joined_at));
    std::this_thread::sleep_for(1s);  // the watcher has taken the start content as seen
    ASSERT_NO_FATAL_FAILURE(copy_on_the_machine(std::string(kCopySize, static_cast<char>('a' + copies++ % 26))));
    auto header = tech.viewer->pop_message("clipboard", 30s);
    ASSERT_TRUE(header && header->is_string) << out().out();
    ASSERT_EQ(Json::parse(header->data).value("t", ""), "clip") << header->data;
    random_pause();
  };
  // The viewer's copy comes in, paced by the viewer's own queue; it leaves part way.
  auto viewer_copy = [&](Technician& tech, size_t joined_at) {
    ASSERT_NO_FATAL_FAILURE(wait_active("clipboard sharing active", joined_at));
    auto& viewer = *tech.viewer;
    ASSERT_TRUE(viewer.send_text("clipboard", Json{{"t", "clip"}, {"seq", 1}, {"format", "text"}, {"bytes", kCopySize}}.dump()));
    const std::vector<std::uint8_t> slice(16'384, 'w');
    static std::mt19937 rng(std::random_device{}());
    const auto leave_at = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng));
    for (std::size_t sent = 0; sent < kCopySize && Clock::now() < leave_at; sent += slice.size()) {
      while (viewer.buffered_amount("clipboard") > 131'072) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(viewer.send_binary("clipboard", slice));
    }
  };
  // A high-risk repair, approved twice; it leaves while the uninstall runs.
  auto repair = [&](Technician& tech, size_t joined_at) {
    ASSERT_NO_FATAL_FAILURE(wait_active("remediation channel active", joined_at));
    auto& viewer = *tech.viewer;
    ASSERT_TRUE(viewer.send_text("remediate", Json{{"t", "request"}, {"id", "u1"}, {"kind", "android_uninstall_app"},
                                                   {"package", "com.example.game"}, {"app_label", "Game"}}.dump()));
    auto proposed = viewer.pop_message("remediate", 30s);
    ASSERT_TRUE(proposed) << out().out();
    ASSERT_EQ(Json::parse(proposed->data).value("t", ""), "propose") << proposed->data;
    const size_t from = out().lines().size();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(viewer.send_text("remediate", Json{{"t", "approve"}, {"id", "u1"}}.dump()));
    ASSERT_TRUE(wait_log(out(), "repair approved; executing", from, 30s)) << out().out();
    random_pause();
  };
  leave_mid_requests({{"a clipboard copy of the machine's", machine_copy},
                      {"a clipboard copy of the viewer's", viewer_copy},
                      {"an approved repair", repair}},
                     3);
  // A copy cut off by its viewer's leaving is never pasted in part.
  EXPECT_EQ(count_after(out(), "clipboard updated from the viewer", 0), 0u) << out().out();
}

}  // namespace
