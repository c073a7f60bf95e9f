// The adapter against a second webrtcbin in this process, on loopback only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "webrtc/gst_viewer.h"
#include "webrtc/peer_connection.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::GstViewer;

class Io {
 public:
  Io() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() { stop(); }
  void stop() {
    guard_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs an operation of the adapter on the workers and waits (generously) for its result.
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    auto f = asio::co_spawn(
        io_, [a = std::move(a), out]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(a)); },
        asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "an adapter operation did not finish";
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

using test_support::eventually;

std::vector<std::string> section(const std::string& sdp, const std::string& media) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) inside = line.rfind("m=" + media + " ", 0) == 0;
    if (inside) out.push_back(line);
  }
  return out;
}

int count_sections(const std::string& sdp, const std::string& media) {
  int n = 0;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("m=" + media + " ", 0) == 0) ++n;
  return n;
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// What the agent side records of one connection.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> closed;
  std::vector<webrtc::LocalCandidate> candidates;
  int ends_of_candidates = 0;
  std::vector<webrtc::PeerConnectionState> states;
  std::vector<webrtc::IceGatheringState> gathering;
};

// An agent-side peer connection with a track and channels, connected to a GstViewer.
struct Connected {
  Io io;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  webrtc::PeerConnection pc;
  webrtc::VideoTrack track;
  std::vector<webrtc::DataChannel> channels;
  std::unique_ptr<GstViewer> viewer;
  std::string offer;

  explicit Connected(const std::vector<std::string>& labels) {
    auto made = io.run(webrtc::PeerConnection::create(io.executor(), loopback()));
    EXPECT_TRUE(made) << made.error().to_string();
    if (!made) return;
    pc = *made;
    auto t = io.run(pc.add_h264_track());
    EXPECT_TRUE(t) << t.error().to_string();
    if (t) track = *t;
    for (const auto& label : labels) {
      auto ch = io.run(pc.create_data_channel(label));
      EXPECT_TRUE(ch) << ch.error().to_string();
      if (!ch) return;
      auto rec_ = rec;
      ch->on_open([rec_, label]() -> asio::awaitable<void> {
        std::lock_guard lock(rec_->mutex);
        rec_->opened.push_back(label);
        co_return;
      });
      ch->on_close([rec_, label]() -> asio::awaitable<void> {
        std::lock_guard lock(rec_->mutex);
        rec_->closed.push_back(label);
        co_return;
      });
      channels.push_back(*ch);
    }
    auto rec_ = rec;
    pc.on_local_candidate([this, rec_](std::optional<webrtc::LocalCandidate> c) {
      std::lock_guard lock(rec_->mutex);
      if (!c) {
        ++rec_->ends_of_candidates;
        return;
      }
      rec_->candidates.push_back(*c);
      viewer->add_candidate(c->mline_index, c->candidate);
    });
    pc.on_connection_state([rec_](webrtc::PeerConnectionState s) {
      std::lock_guard lock(rec_->mutex);
      rec_->states.push_back(s);
    });
    pc.on_ice_gathering_state([rec_](webrtc::IceGatheringState s) {
      std::lock_guard lock(rec_->mutex);
      rec_->gathering.push_back(s);
    });
    auto agent = pc;
    auto ex = io.executor();
    viewer = std::make_unique<GstViewer>([agent, ex](unsigned mline, std::string candidate) {
      asio::co_spawn(
          ex,
          [agent, mline, candidate]() -> asio::awaitable<void> {
            auto op = agent.add_ice_candidate({candidate, std::nullopt, static_cast<std::uint16_t>(mline)});
            auto st = co_await std::move(op);
            EXPECT_TRUE(st) << st.error().to_string();
          },
          asio::detached);
    });
    auto o = io.run(pc.create_offer());
    EXPECT_TRUE(o) << o.error().to_string();
    if (!o) return;
    offer = o->sdp;
    auto set = io.run(pc.set_local_description(*o));
    EXPECT_TRUE(set) << set.error().to_string();
    std::string answer = viewer->answer(offer);
    EXPECT_FALSE(answer.empty());
    auto remote = io.run(pc.set_remote_description({"answer", answer}));
    EXPECT_TRUE(remote) << remote.error().to_string();
  }

  ~Connected() {
    if (pc) (void)io.run(pc.close());
    viewer.reset();
    io.stop();
  }

  bool opened(size_t n) {
    std::lock_guard lock(rec->mutex);
    return rec->opened.size() >= n;
  }
};

const std::vector<std::string> kSix = {"control", "diagnostics", "transfer", "clipboard", "remediate", "chat"};

// The video section is what a browser viewer negotiates against, so it is held line by line; values
// that change per run (ICE credentials, fingerprint) are only checked for presence.
TEST(WebrtcOffer, VideoSectionIsH264At102WithTheFeedbackInOrder) {
  Io io;
  auto pc = io.run(webrtc::PeerConnection::create(io.executor(), loopback()));
  ASSERT_TRUE(pc) << pc.error().to_string();
  ASSERT_TRUE(io.run(pc->add_h264_track()));
  ASSERT_TRUE(io.run(pc->create_data_channel("control")));
  ASSERT_TRUE(io.run(pc->create_data_channel("diagnostics")));
  auto offer = io.run(pc->create_offer());
  ASSERT_TRUE(offer) << offer.error().to_string();
  EXPECT_EQ(offer->type, "offer");

  auto video = section(offer->sdp, "video");
  std::vector<std::string> fixed;
  for (const auto& l : video) {
    if (l.rfind("a=ice-ufrag:", 0) == 0 || l.rfind("a=ice-pwd:", 0) == 0 || l.rfind("a=fingerprint:", 0) == 0)
      fixed.push_back(l.substr(0, l.find(':') + 1) + "*");
    else
      fixed.push_back(l);
  }
  std::vector<std::string> expected = {
      "m=video 9 UDP/TLS/RTP/SAVPF 102 96",
      "c=IN IP4 0.0.0.0",
      "a=setup:actpass",
      "a=ice-ufrag:*",
      "a=ice-pwd:*",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=sendonly",
      "a=rtpmap:102 H264/90000",
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      "a=rtcp-fb:102 nack",
      "a=rtcp-fb:102 nack pli",
      "a=rtcp-fb:102 ccm fir",
      "a=rtcp-fb:102 goog-remb",
      "a=rtcp-fb:102 transport-cc",
      "a=rtcp-fb:102 nack",
      "a=rtcp-fb:102 nack pli",
      "a=rtcp-fb:102 transport-cc",
      // The retransmission format through which NACKs are answered; not a codec to fall back to.
      "a=rtpmap:96 rtx/90000",
      "a=fmtp:96 apt=102",
      "a=mid:video0",
      "a=fingerprint:*",
      "a=rtcp-mux-only",
  };
  EXPECT_EQ(fixed, expected);
  EXPECT_EQ(count_sections(offer->sdp, "video"), 1);
  EXPECT_EQ(count_sections(offer->sdp, "audio"), 0);
  EXPECT_EQ(count_sections(offer->sdp, "application"), 1);
  EXPECT_NE(offer->sdp.find("a=group:BUNDLE video0 application1\r\n"), std::string::npos);
  EXPECT_TRUE(io.run(pc->close()));
}

TEST(WebrtcLoopback, ChannelsOpenInCreationOrderAndEveryCandidateIsReportedOnce) {
  Connected c(kSix);
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(6); }));
  {
    std::lock_guard lock(c.rec->mutex);
    EXPECT_EQ(c.rec->opened, kSix);
    EXPECT_FALSE(c.rec->candidates.empty());
    for (const auto& cand : c.rec->candidates) {
      EXPECT_EQ(cand.candidate.rfind("candidate:", 0), 0u) << cand.candidate;
      EXPECT_EQ(cand.mline_index, 0u);
      EXPECT_EQ(cand.info.address, "127.0.0.1");
      EXPECT_EQ(cand.info.type, webrtc::CandidateType::Host);
    }
  }
  // The viewer learns of them in any order (webrtcbin opens each channel from a thread of its own);
  // the order above is the adapter's promise.
  auto at_viewer = c.viewer->wait_channels(6);
  EXPECT_EQ(std::multiset<std::string>(at_viewer.begin(), at_viewer.end()),
            std::multiset<std::string>(kSix.begin(), kSix.end()));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(c.rec->mutex);
    return c.rec->ends_of_candidates == 1 && !c.rec->gathering.empty() &&
           c.rec->gathering.back() == webrtc::IceGatheringState::Complete;
  }));
  // The state changes are reported from the stack's own thread.
  eventually([&] {
    std::lock_guard lock(c.rec->mutex);
    return std::find(c.rec->states.begin(), c.rec->states.end(), webrtc::PeerConnectionState::Connected) !=
           c.rec->states.end();
  });
  std::lock_guard lock(c.rec->mutex);
  ASSERT_FALSE(c.rec->states.empty());
  EXPECT_NE(std::find(c.rec->states.begin(), c.rec->states.end(), webrtc::PeerConnectionState::Connected),
            c.rec->states.end());
  for (auto& ch : c.channels) EXPECT_EQ(ch.ready_state(), webrtc::DataChannelState::Open);
}

TEST(WebrtcLoopback, TextAndBinaryCrossInOrderOneMessageAtATime) {
  Connected c({"control", "transfer"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(2); }));
  c.viewer->wait_channels(2);

  // Agent to viewer, text and binary interleaved.
  auto& control = c.channels[0];
  ASSERT_TRUE(control.send_text("{\"t\":\"a\"}"));
  std::vector<std::uint8_t> blob(16384);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(control.send_binary(blob));
  ASSERT_TRUE(control.send_text("{\"t\":\"b\"}"));
  auto got = c.viewer->wait_messages("control", 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].is_string);
  EXPECT_EQ(got[0].data, "{\"t\":\"a\"}");
  EXPECT_FALSE(got[1].is_string);
  EXPECT_EQ(got[1].data, std::string(blob.begin(), blob.end()));
  EXPECT_EQ(got[2].data, "{\"t\":\"b\"}");

  // Viewer to agent: the handler is slow, and each message must wait for the previous one.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> items;
    std::atomic<int> busy{0};
    std::atomic<bool> overlapped{false};
  };
  auto seen = std::make_shared<Seen>();
  auto ex = c.io.executor();
  c.channels[1].on_message([seen, ex](webrtc::DataChannelMessage m) -> asio::awaitable<void> {
    if (seen->busy.fetch_add(1) != 0) seen->overlapped = true;
    asio::steady_timer timer(ex, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(seen->mutex);
      seen->items.push_back((m.is_string ? "s:" : "b:") + std::string(m.text()));
    }
    seen->busy.fetch_sub(1);
  }, webrtc::IncomingPace::RequestsWaitForAnswers);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    if (i % 3 == 1) {
      std::string payload = "bin" + std::to_string(i);
      ASSERT_TRUE(c.viewer->send_binary("transfer", std::vector<std::uint8_t>(payload.begin(), payload.end())));
      expected.push_back("b:" + payload);
    } else {
      ASSERT_TRUE(c.viewer->send_text("transfer", "text" + std::to_string(i)));
      expected.push_back("s:text" + std::to_string(i));
    }
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->items.size() >= expected.size();
  }));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->items, expected);
  EXPECT_FALSE(seen->overlapped.load());
  EXPECT_TRUE(eventually([&] { return control.buffered_amount() == 0; })) << "what was sent drains";
  // Above the stack's maximum message size a send fails rather than vanishing.
  EXPECT_FALSE(control.send_binary(std::vector<std::uint8_t>(70000, 1)));
}

TEST(WebrtcLoopback, AccessUnitsArriveAndAPictureLossReachesTheFeedbackSource) {
  auto units = test_support::make_h264_access_units(30);
  ASSERT_GE(units.size(), 30u) << "GStreamer's openh264enc is needed to make test video";
  Connected c({"control"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(1); }));

  // RTCP reader, as the session runs it: every batch until the source ends.
  struct Feedback {
    std::mutex mutex;
    int pli = 0;
    int reports = 0;
    bool ended = false;
  };
  auto fb = std::make_shared<Feedback>();
  auto source = c.track.rtcp_feedback();
  asio::co_spawn(
      c.io.executor(),
      [source, fb]() -> asio::awaitable<void> {
        for (;;) {
          auto op = source.read();
          auto batch = co_await std::move(op);
          std::lock_guard lock(fb->mutex);
          if (!batch) {
            fb->ended = true;
            co_return;
          }
          for (const auto& p : *batch) {
            if (p.kind == webrtc::RtcpFeedback::Kind::PictureLoss) ++fb->pli;
            if (p.kind == webrtc::RtcpFeedback::Kind::ReceiverReport) ++fb->reports;
          }
        }
      },
      asio::detached);

  // Samples are pushed as a capture loop would, a little apart.
  size_t sent = 0;
  bool arrived = eventually([&] {
    if (sent < units.size()) {
      EXPECT_TRUE(c.track.write_sample(units[sent], 33ms));
      ++sent;
    } else {
      sent = 0;  // keep the stream going: the first samples may precede the connection
    }
    return c.viewer->wait_video(1, 0).size() >= 10;
  });
  ASSERT_TRUE(arrived);
  auto received = c.viewer->wait_video(10, 0);
  // Each access unit arrives whole: Annex-B start code first, and a known unit's bytes.
  std::set<std::vector<std::uint8_t>> known(units.begin(), units.end());
  size_t matching = 0;
  for (const auto& au : received) {
    ASSERT_GE(au.size(), 4u);
    EXPECT_TRUE(au[0] == 0 && au[1] == 0 && (au[2] == 1 || (au[2] == 0 && au[3] == 1)));
    if (known.count(au)) ++matching;
  }
  EXPECT_GT(matching, 0u);
  // The viewer's bandwidth must come back as REMB: our packets carry no transport-wide numbers.
  EXPECT_TRUE(c.viewer->rtp_without_extensions());

  c.viewer->request_keyframe();
  bool pli = eventually([&] {
    if (sent < units.size()) (void)c.track.write_sample(units[sent++], 33ms);
    else sent = 0;
    std::lock_guard lock(fb->mutex);
    return fb->pli > 0;
  });
  EXPECT_TRUE(pli);

  ASSERT_TRUE(c.io.run(c.pc.close()));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(fb->mutex);
    return fb->ended;
  }));
  EXPECT_FALSE(c.track.write_sample(units[0], 33ms));
}

TEST(WebrtcLoopback, CloseReportsEveryChannelOnceAndLeavesNothingRunning) {
  auto before = thread_names();
  {
    Connected c(kSix);
    ASSERT_TRUE(c.pc);
    ASSERT_TRUE(eventually([&] { return c.opened(6); }));
    ASSERT_TRUE(c.io.run(c.pc.close()));
    EXPECT_TRUE(c.io.run(c.pc.close())) << "a second close is harmless";
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(c.rec->mutex);
      return c.rec->closed.size() >= 6;
    }));
    eventually([&] {
      std::lock_guard lock(c.rec->mutex);
      return !c.rec->states.empty() && c.rec->states.back() == webrtc::PeerConnectionState::Closed;
    });
    {
      std::lock_guard lock(c.rec->mutex);
      std::multiset<std::string> closed(c.rec->closed.begin(), c.rec->closed.end());
      EXPECT_EQ(closed, std::multiset<std::string>(kSix.begin(), kSix.end()));
      EXPECT_EQ(c.rec->states.back(), webrtc::PeerConnectionState::Closed);
    }
    for (auto& ch : c.channels) {
      EXPECT_EQ(ch.ready_state(), webrtc::DataChannelState::Closed);
      EXPECT_FALSE(ch.send_text("late"));
    }
    EXPECT_FALSE(c.io.run(c.pc.create_data_channel("late")));
    EXPECT_FALSE(c.io.run(c.pc.add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "", 0})));
    // A close handler installed after the close still hears of it.
    std::atomic<bool> late_close{false};
    c.channels[0].on_close([&late_close]() -> asio::awaitable<void> {
      late_close = true;
      co_return;
    });
    EXPECT_FALSE(eventually([&] { return late_close.load(); }, 1s)) << "the close was reported already";
  }
  // Our pipelines are gone at once; GStreamer's threads leave shortly after (idle pool threads are
  // told to stop).
  EXPECT_EQ(webrtc::live_pipelines(), 0);
  EXPECT_TRUE(eventually([&] {
    g_thread_pool_stop_unused_threads();
    auto now = thread_names();
    for (const char* permanent : {"pool-spawner", "gmain", "gdbus", "GstSystemClock"}) {
      now.erase(permanent);
      before.erase(permanent);
    }
    // Nothing new may remain; a thread an earlier test left behind may have ended meanwhile.
    return std::includes(before.begin(), before.end(), now.begin(), now.end());
  })) << [&] {
    std::string s;
    for (const auto& n : thread_names()) s += n + " ";
    return s;
  }();
}

TEST(WebrtcLoopback, ReleasedWithoutCloseStillTearsDown) {
  {
    Io io;
    auto pc = io.run(webrtc::PeerConnection::create(io.executor(), loopback()));
    ASSERT_TRUE(pc);
    ASSERT_TRUE(io.run(pc->add_h264_track()));
    ASSERT_TRUE(io.run(pc->create_data_channel("control")));
    auto offer = io.run(pc->create_offer());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(io.run(pc->set_local_description(*offer)));
  }
  EXPECT_TRUE(eventually([] { return webrtc::live_pipelines() == 0; }));
  // The process's exit waits for this: the loop thread must end once nothing holds it.
  EXPECT_TRUE(webrtc::wait_for_gstreamer_loop_end(30s));
}

TEST(WebrtcLoopback, BadInputIsRefusedWithAClearError) {
  Io io;
  // ICE servers are not validated here: what cannot be used is left out, and creation goes on.
  auto config = loopback();
  config.ice_servers = {{{"stun:127.0.0.1:3478", "bogus:x", "turn:127.0.0.1:3478?transport=udp"}, "1:u", "p/+="},
                        {{}, "", ""}};
  auto pc = io.run(webrtc::PeerConnection::create(io.executor(), config));
  ASSERT_TRUE(pc) << pc.error().to_string();
  auto bad_sdp = io.run(pc->set_remote_description({"answer", "not sdp"}));
  EXPECT_FALSE(bad_sdp);
  auto bad_type = io.run(pc->set_remote_description({"banana", "v=0\r\n"}));
  EXPECT_FALSE(bad_type);
  auto bad_candidate = io.run(pc->add_ice_candidate({"candidate:garbage", std::nullopt, std::nullopt}));
  EXPECT_FALSE(bad_candidate);
  EXPECT_TRUE(io.run(pc->add_ice_candidate({"", std::nullopt, std::nullopt}))) << "end of candidates";
  EXPECT_TRUE(io.run(pc->close()));
}

}  // namespace

namespace {

webrtc::PeerConnectionState last_state(const Connected& c) {
  std::lock_guard lock(c.rec->mutex);
  return c.rec->states.empty() ? webrtc::PeerConnectionState::New : c.rec->states.back();
}

// Sends a few access units (as a still desktop gets: a picture, then nothing) and waits until the
// viewer's first receiver report is back.
void show_one_picture(Connected& c) {
  auto units = test_support::make_h264_access_units(10);
  ASSERT_GE(units.size(), 10u) << "GStreamer's openh264enc is needed to make test video";
  auto reports = std::make_shared<std::atomic<int>>(0);
  auto source = c.track.rtcp_feedback();
  asio::co_spawn(
      c.io.executor(),
      [source, reports]() -> asio::awaitable<void> {
        for (;;) {
          auto op = source.read();
          auto batch = co_await std::move(op);
          if (!batch) co_return;
          for (const auto& p : *batch)
            if (p.kind == webrtc::RtcpFeedback::Kind::ReceiverReport) ++*reports;
        }
      },
      asio::detached);
  size_t sent = 0;
  ASSERT_TRUE(eventually([&] {
    if (c.viewer->wait_video(1, 0).empty()) (void)c.track.write_sample(units[sent++ % units.size()], 33ms);
    return reports->load() > 0;
  }));
}

}  // namespace

// A viewer that goes quiet without a word (no close, no goodbye on any channel) must not leave the
// connection up for ever. One that has been sending its receiver reports is taken for gone after 30 s
// with nothing at all from it.
TEST(WebrtcLoopback, AViewerThatVanishesIsReportedAsFailed) {
  Connected c(kSix);
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(6); }));
  ASSERT_NO_FATAL_FAILURE(show_one_picture(c));
  // The viewer stays in this process (tearing down one of two SCTP associations in a process while
  // the other is live crashes GStreamer's SCTP elements now and then) but answers nothing any more.
  c.viewer->go_silent();
  EXPECT_TRUE(eventually([&] { return last_state(c) == webrtc::PeerConnectionState::Failed; }, 45s));
  EXPECT_EQ(c.pc.connection_state(), webrtc::PeerConnectionState::Failed);
  {
    std::lock_guard lock(c.rec->mutex);
    EXPECT_EQ(std::count(c.rec->states.begin(), c.rec->states.end(), webrtc::PeerConnectionState::Failed), 1);
  }
  // Closing still reports its end.
  ASSERT_TRUE(c.io.run(c.pc.close()));
  EXPECT_TRUE(eventually([&] { return last_state(c) == webrtc::PeerConnectionState::Closed; }));
}

// A viewer that leaves without a word on signaling: it aborts its SCTP association (ICE and DTLS stay
// up), closes DTLS, or both as a browser closing its peer connection does. webrtcbin keeps its own
// connection state through all of these (an ABORT shows only as an error of its SCTP elements), so the
// adapter reports Closed itself, once. A channel the viewer closes alone ends nothing else.
TEST(WebrtcLoopback, AViewerThatEndsItsAssociationOrDtlsIsReportedAsClosed) {
  struct Case {
    const char* name;
    bool abort;
    bool close_dtls;
    const char* how;
  };
  const Case cases[] = {
      {"SCTP abort", true, false, "how=its SCTP association ended"},
      {"DTLS close", false, true, "how=its DTLS transport closed"},
      {"both", true, true, "how=its"},
  };
  for (const auto& kind : cases) {
    SCOPED_TRACE(kind.name);
    Connected c(kSix);
    ASSERT_TRUE(c.pc);
    ASSERT_TRUE(eventually([&] { return c.opened(6); }));
    ASSERT_EQ(c.viewer->wait_channels(6).size(), 6u);
    c.viewer->close_channel("transfer");
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(c.rec->mutex);
      return c.rec->closed.size() == 1;
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(last_state(c), webrtc::PeerConnectionState::Connected);

    test_support::LogCapture logs("velkarion_connect_agent::webrtc=debug");
    const auto left_at = std::chrono::steady_clock::now();
    if (kind.abort) ASSERT_TRUE(c.viewer->abort_association());
    if (kind.close_dtls) c.viewer->close_dtls();
    EXPECT_TRUE(eventually([&] { return last_state(c) == webrtc::PeerConnectionState::Closed; }, 10s)) << logs.text();
    const auto noticed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left_at).count();
    EXPECT_TRUE(logs.contains(std::string("the far side ended the connection ") + kind.how)) << logs.text();
    // webrtcbin 1.22 closes none of the channels an aborted association carried: the close does.
    ASSERT_TRUE(c.io.run(c.pc.close()));
    // Each channel's close is reported on its own strand, after close() returned.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(c.rec->mutex);
      return c.rec->closed.size() >= 6;
    }));
    std::this_thread::sleep_for(200ms);
    {
      std::lock_guard lock(c.rec->mutex);
      EXPECT_EQ(std::count(c.rec->states.begin(), c.rec->states.end(), webrtc::PeerConnectionState::Closed), 1);
      EXPECT_EQ(c.rec->closed.size(), 6u) << "each channel reports its close once";
    }
    std::printf("%s: noticed after %lld ms\n", kind.name, static_cast<long long>(noticed_ms));
  }
}

// Without video a viewer that is still there sends next to nothing (an SCTP heartbeat every 30 s or
// so): silence alone is no sign that it left, so the connection stays up.
TEST(WebrtcLoopback, AViewerWithoutVideoIsNotTakenForGoneWhileItIsThere) {
  Connected c(kSix);
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(6); }));
  std::this_thread::sleep_for(45s);
  EXPECT_EQ(last_state(c), webrtc::PeerConnectionState::Connected);
  EXPECT_EQ(c.pc.connection_state(), webrtc::PeerConnectionState::Connected);
}

// A channel still sending when its viewer stops answering: the association's send buffer fills and
// never drains, so a GStreamer streaming thread waits in the SCTP encoder for room that never comes.
// Closing must end all the same: a session's end waits for it, and the agent answers nobody meanwhile.
TEST(WebrtcLoopback, CloseEndsWhileAChannelWaitsForRoomThatNeverComes) {
  Connected c({"transfer"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(1); }));
  c.viewer->go_silent();
  // Far more than the association takes in without acknowledgements: the rest stays queued.
  const std::vector<std::uint8_t> frame(16'384, 0x5a);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c.channels[0].send_binary(frame)) << i;
  ASSERT_TRUE(eventually([&] {
    const auto before = c.channels[0].buffered_amount();
    std::this_thread::sleep_for(300ms);
    return before > 0 && c.channels[0].buffered_amount() == before;
  })) << "the queue never settled";
  ASSERT_TRUE(c.io.run(c.pc.close()));
  EXPECT_TRUE(eventually([&] { return last_state(c) == webrtc::PeerConnectionState::Closed; }));
  EXPECT_EQ(c.channels[0].ready_state(), webrtc::DataChannelState::Closed);
}

// A viewer may close any of its channels long before the connection ends; webrtcbin then lets go of
// the channel's object. The connection's teardown must not reach for it afterwards (GLib would
// complain of an object that is no longer one, or the agent read freed memory).
TEST(WebrtcLoopback, ChannelsTheViewerClosedAreLeftAloneByTheTeardown) {
  test_support::LogCapture capture("velkarion_connect_agent=info,gstreamer=warn");
  {
    Connected c(kSix);
    ASSERT_TRUE(c.pc);
    ASSERT_TRUE(eventually([&] { return c.opened(6); }));
    ASSERT_EQ(c.viewer->wait_channels(6).size(), 6u);
    auto closed = [&](size_t n) {
      return eventually([&] {
        std::lock_guard lock(c.rec->mutex);
        return c.rec->closed.size() >= n;
      });
    };
    c.viewer->close_channel("transfer");
    ASSERT_TRUE(closed(1));
    for (const auto& label : kSix)
      if (label != "transfer") c.viewer->close_channel(label);
    ASSERT_TRUE(closed(6));
    // webrtcbin drops its channels a moment after it reported them closed.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(c.io.run(c.pc.close()));
  }
  EXPECT_EQ(webrtc::live_pipelines(), 0);
  for (const auto& e : capture.events()) EXPECT_EQ(e.field("domain"), "<absent>") << e.line;
}

// A viewer that asks and does not read: every request is answered at once with a large reply, so only
// the channel's waiting for room keeps the answers it cannot take from piling up here. The requests
// wait instead, and each is answered once the viewer reads again.
TEST(WebrtcLoopback, AViewerThatStopsReadingIsAnsweredOnlyAsItReads) {
  Connected c({"transfer"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(1); }));
  ASSERT_EQ(c.viewer->wait_channels(1).size(), 1u);
  const webrtc::DataChannel channel = c.channels[0];
  constexpr size_t kReply = 40'000;
  constexpr int kRequests = 300;
  auto handled = std::make_shared<std::atomic<int>>(0);
  channel.on_message([channel, handled](webrtc::DataChannelMessage m) -> asio::awaitable<void> {
    ++*handled;
    std::string reply(m.text());
    reply.resize(kReply, '.');
    EXPECT_TRUE(channel.send_text(reply));
    co_return;
  }, webrtc::IncomingPace::RequestsWaitForAnswers);

  ASSERT_TRUE(c.viewer->stop_reading());
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(c.viewer->send_text("transfer", "r" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return c.viewer->buffered_amount("transfer") == 0; }));
  ASSERT_TRUE(eventually(
      [&] {
        const int before = handled->load();
        std::this_thread::sleep_for(1s);
        return handled->load() == before;
      },
      60s));
  // What the association holds unacknowledged, the channel's high-water mark and one reply past it.
  EXPECT_LT(handled->load(), kRequests / 4);
  EXPECT_LE(channel.buffered_amount(), webrtc::kMaxBufferedAmount + kReply);

  c.viewer->read_again();
  for (int i = 0; i < kRequests; ++i) {
    auto m = c.viewer->pop_message("transfer", 60s);
    ASSERT_TRUE(m) << "reply " << i << " of " << kRequests << ", " << handled->load() << " handled";
    EXPECT_EQ(m->data.size(), kReply);
    EXPECT_EQ(m->data.substr(0, m->data.find('.')), "r" + std::to_string(i));
  }
  EXPECT_EQ(handled->load(), kRequests);
}

namespace {

// Fills the agent's send queue of each channel while the viewer does not read: the stack takes what
// the association holds in flight and its buffered amount settles; the rest waits in our queue.
void fill_while_the_viewer_does_not_read(Connected& c, std::initializer_list<size_t> channels) {
  const std::string big(60'000, 'x');
  for (size_t i : channels) {
    for (int n = 0; n < 80; ++n) ASSERT_TRUE(c.channels[i].send_text(big)) << n;
    ASSERT_TRUE(eventually([&] {
      const auto before = c.channels[i].buffered_amount();
      std::this_thread::sleep_for(300ms);
      return before > 0 && c.channels[i].buffered_amount() == before;
    })) << c.channels[i].label();
  }
}

// What a channel's handler saw, in order: "label:s:text" or "label:b:bytes".
struct Handled {
  std::mutex mutex;
  std::vector<std::string> items;
  void add(const webrtc::DataChannel& ch, const webrtc::DataChannelMessage& m) {
    std::lock_guard lock(mutex);
    items.push_back(ch.label() + (m.is_string ? ":s:" : ":b:") + std::string(m.text()));
  }
  bool has(const std::string& item) {
    std::lock_guard lock(mutex);
    return std::find(items.begin(), items.end(), item) != items.end();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return items;
  }
};

asio::awaitable<void> record(std::shared_ptr<Handled> handled, webrtc::DataChannel ch, webrtc::DataChannelMessage m) {
  handled->add(ch, m);
  co_return;
}

// A request's handler: records the message and answers a text one ("re:" and its text).
asio::awaitable<void> answer(std::shared_ptr<Handled> handled, webrtc::DataChannel ch, webrtc::DataChannelMessage m) {
  handled->add(ch, m);
  if (m.is_string) EXPECT_TRUE(ch.send_text("re:" + std::string(m.text())));
  co_return;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// With the viewer not reading, what the agent queued by itself fills both channels. Input on
// "control" is still taken at once, and so is a message whose handling answers nothing on "transfer";
// a request there is handled, its answer waits in the queue behind what came before it, and what the
// viewer sent after the request waits until that answer went, in order, once the viewer reads.
TEST(WebrtcLoopback, OurOwnOutputNeverHoldsInputBackAndARequestIsPacedByItsAnswer) {
  Connected c({"control", "transfer"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(2); }));
  ASSERT_EQ(c.viewer->wait_channels(2).size(), 2u);
  auto handled = std::make_shared<Handled>();
  c.channels[0].on_message([handled, ch = c.channels[0]](webrtc::DataChannelMessage m) { return record(handled, ch, std::move(m)); },
                           webrtc::IncomingPace::AsTheyArrive);
  c.channels[1].on_message([handled, ch = c.channels[1]](webrtc::DataChannelMessage m) { return answer(handled, ch, std::move(m)); },
                           webrtc::IncomingPace::RequestsWaitForAnswers);
  ASSERT_TRUE(c.viewer->stop_reading());
  fill_while_the_viewer_does_not_read(c, {0, 1});

  ASSERT_TRUE(c.viewer->send_text("control", "move"));
  EXPECT_TRUE(eventually([&] { return handled->has("control:s:move"); }, 5s));
  ASSERT_TRUE(c.viewer->send_binary("transfer", bytes_of("chunk1")));
  EXPECT_TRUE(eventually([&] { return handled->has("transfer:b:chunk1"); }, 5s));
  ASSERT_TRUE(c.viewer->send_text("transfer", "list"));
  ASSERT_TRUE(c.viewer->send_binary("transfer", bytes_of("chunk2")));
  // A binary-flagged request is a request too.
  ASSERT_TRUE(c.viewer->send_binary("transfer", bytes_of("binary request")));
  ASSERT_TRUE(c.viewer->send_text("control", "click"));
  EXPECT_TRUE(eventually([&] { return handled->has("control:s:click"); }, 5s));
  EXPECT_TRUE(eventually([&] { return handled->has("transfer:s:list"); }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(handled->has("transfer:b:chunk2")) << "a message was handled while the answer before it waited";

  c.viewer->read_again();
  ASSERT_TRUE(eventually([&] { return handled->has("transfer:b:binary request"); }, 60s));
  auto items = handled->snapshot();
  auto at = [&](const std::string& s) { return std::find(items.begin(), items.end(), s) - items.begin(); };
  EXPECT_LT(at("transfer:s:list"), at("transfer:b:chunk2"));
  // The answer comes after everything the agent queued before it.
  std::optional<std::string> reply;
  for (int i = 0; i < 200 && !reply; ++i) {
    auto m = c.viewer->pop_message("transfer", 30s);
    ASSERT_TRUE(m);
    if (m->data.rfind("re:", 0) == 0) reply = m->data;
    else EXPECT_EQ(m->data.size(), 60'000u);
  }
  EXPECT_EQ(reply, "re:list");
}

// A channel whose binary messages are data (a put's bytes): with the queue over its mark, data is
// handled as it arrives even when its handling queued an answer, while a text request still waits for
// its answer, and what follows it waits behind it.
TEST(WebrtcLoopback, DataIsHandledAsItArrivesWhileTextRequestsWaitForTheirAnswers) {
  Connected c({"transfer"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(1); }));
  ASSERT_EQ(c.viewer->wait_channels(1).size(), 1u);
  auto handled = std::make_shared<Handled>();
  const webrtc::DataChannel channel = c.channels[0];
  channel.on_message(
      [handled, channel](webrtc::DataChannelMessage m) -> asio::awaitable<void> {
        handled->add(channel, m);
        EXPECT_TRUE(channel.send_text("re:" + std::string(m.text())));
        co_return;
      },
      webrtc::IncomingPace::TextRequestsWaitForAnswers);
  ASSERT_TRUE(c.viewer->stop_reading());
  fill_while_the_viewer_does_not_read(c, {0});

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.viewer->send_binary("transfer", bytes_of("chunk" + std::to_string(i))));
  EXPECT_TRUE(eventually([&] { return handled->has("transfer:b:chunk19"); }, 5s)) << "data waited for the way out";
  ASSERT_TRUE(c.viewer->send_text("transfer", "list"));
  ASSERT_TRUE(c.viewer->send_binary("transfer", bytes_of("after")));
  EXPECT_TRUE(eventually([&] { return handled->has("transfer:s:list"); }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(handled->has("transfer:b:after")) << "a message was handled while the request before it waited";
  c.viewer->read_again();
  EXPECT_TRUE(eventually([&] { return handled->has("transfer:b:after"); }, 60s));
}

// A channel that closes while the agent's frames wait in it for a viewer that does not read gives
// back what it held: once the viewer reads again, the other channels that answer requests (the
// diagnostics and the repairs) answer again.
void a_closed_channel_holds_up_no_other(bool viewer_closes) {
  Connected c({"diagnostics", "remediate", "transfer"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(3); }));
  ASSERT_EQ(c.viewer->wait_channels(3).size(), 3u);
  auto handled = std::make_shared<Handled>();
  for (size_t i : {0, 1}) {
    const webrtc::DataChannel ch = c.channels[i];
    ch.on_message([handled, ch](webrtc::DataChannelMessage m) { return answer(handled, ch, std::move(m)); },
                  webrtc::IncomingPace::RequestsWaitForAnswers);
  }
  ASSERT_TRUE(c.viewer->stop_reading());
  fill_while_the_viewer_does_not_read(c, {2});
  if (viewer_closes) c.viewer->close_channel("transfer");
  else c.channels[2].close();
  std::this_thread::sleep_for(500ms);
  c.viewer->read_again();
  const auto reading = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    const webrtc::DataChannel& ch = c.channels[i % 2];
    const std::string request = ch.label() + std::to_string(i / 2);
    ASSERT_TRUE(c.viewer->send_text(ch.label(), request));
    const auto asked = i == 0 ? reading : std::chrono::steady_clock::now();
    auto m = c.viewer->pop_message(ch.label(), 10s);
    ASSERT_TRUE(m) << request << " was not answered; closed at both ends: " << c.viewer->is_closed("transfer")
                   << "; the agent's stack holds " << ch.buffered_amount() << " bytes of " << ch.label() << " and "
                   << c.channels[2].buffered_amount() << " of transfer";
    EXPECT_EQ(m->data, "re:" + request);
    std::printf("%s answered %lld ms after it was asked\n", request.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
  }
}

// The channel's last message may be in sctpenc's hands only in part (the stack's send buffer is full):
// a close that cut it short left the association waiting for its rest, and every other channel's
// answers stopped (whichever end closed). Each answer's wait is printed, not checked: once the viewer
// reads again the stack sends at once the megabyte it had taken for the closed channel, and on a
// loaded machine the kernel drops some of those datagrams at a socket nobody drained in time; a drop at
// the end of a burst is mended only by the stack's retransmission timer (a second at least), and an
// answer then comes a second or two late.
TEST(WebrtcLoopback, AChannelClosedWithFramesQueuedHoldsUpNoOtherChannel) {
  for (bool viewer_closes : {false, true}) {
    SCOPED_TRACE(viewer_closes ? "the viewer closes" : "the agent closes");
    a_closed_channel_holds_up_no_other(viewer_closes);
  }
}

// A viewer that goes on sending while its request's answer waits is cut off at the bound, which counts
// what the agent queued for it too: the overrun is reported once, with the amount, and nothing queued
// or sent after it is handled.
TEST(WebrtcLoopback, WhatTheViewerSendsWhileItsRequestWaitsIsBounded) {
  Connected c({"transfer"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(1); }));
  ASSERT_EQ(c.viewer->wait_channels(1).size(), 1u);
  auto handled = std::make_shared<Handled>();
  auto overruns = std::make_shared<std::vector<std::uint64_t>>();
  auto overrun_mutex = std::make_shared<std::mutex>();
  c.channels[0].on_message([handled, ch = c.channels[0]](webrtc::DataChannelMessage m) { return answer(handled, ch, std::move(m)); },
                           webrtc::IncomingPace::RequestsWaitForAnswers);
  c.channels[0].on_overrun([overruns, overrun_mutex](std::uint64_t bytes) {
    std::lock_guard lock(*overrun_mutex);
    overruns->push_back(bytes);
  });
  ASSERT_TRUE(c.viewer->stop_reading());
  fill_while_the_viewer_does_not_read(c, {0});
  ASSERT_TRUE(c.viewer->send_text("transfer", "list"));
  ASSERT_TRUE(eventually([&] { return handled->has("transfer:s:list"); }, 5s));
  const std::vector<std::uint8_t> chunk(65'535, 0x42);
  // 20 MB, more than the bound; the viewer's own queue is kept short so that this side sees it all.
  for (int i = 0; i < 320; ++i) {
    ASSERT_TRUE(eventually([&] { return c.viewer->buffered_amount("transfer") < (1u << 20); }, 30s));
    ASSERT_TRUE(c.viewer->send_binary("transfer", chunk));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(*overrun_mutex);
    return !overruns->empty();
  }, 60s));
  c.viewer->read_again();
  std::this_thread::sleep_for(1s);
  {
    std::lock_guard lock(*overrun_mutex);
    ASSERT_EQ(overruns->size(), 1u);
    EXPECT_GT(overruns->front(), webrtc::kMaxHeldBytes);
    EXPECT_LE(overruns->front(), webrtc::kMaxHeldBytes + chunk.size() + webrtc::kMessageAllowance);
  }
  EXPECT_EQ(handled->snapshot(), std::vector<std::string>{"transfer:s:list"}) << "handled after the overrun";
}

asio::awaitable<void> slow_record(std::shared_ptr<Handled> handled, webrtc::DataChannel ch, webrtc::DataChannelMessage m,
                                  asio::any_io_executor ex) {
  handled->add(ch, m);
  asio::steady_timer pause(ex, 100ms);
  co_await pause.async_wait(asio::use_awaitable);
  handled->add(ch, webrtc::DataChannelMessage{true, bytes_of(std::string(m.text()) + " done")});
}

asio::awaitable<bool> close_handled(webrtc::DataChannel channel) {
  co_await channel.closed();
  co_return true;
}

// At the close, what is still queued is dropped and the close handler runs only after the message in
// hand was handled; closed() completes after both, and nothing is handled after it.
TEST(WebrtcLoopback, AtTheCloseQueuedMessagesAreDroppedAndTheCloseHandlerFollowsTheLastOneHandled) {
  test_support::LogCapture capture("velkarion_connect_agent::webrtc=debug");
  Connected c({"control"});
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(eventually([&] { return c.opened(1); }));
  ASSERT_EQ(c.viewer->wait_channels(1).size(), 1u);
  auto handled = std::make_shared<Handled>();
  const webrtc::DataChannel control = c.channels[0];
  auto ex = c.io.executor();
  control.on_message([handled, control, ex](webrtc::DataChannelMessage m) { return slow_record(handled, control, std::move(m), ex); },
                     webrtc::IncomingPace::AsTheyArrive);
  control.on_close([handled, control]() { return record(handled, control, webrtc::DataChannelMessage{true, bytes_of("close")}); });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.viewer->send_text("control", "m" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return handled->has("control:s:m1"); }));
  ASSERT_TRUE(c.io.run(c.pc.close()));
  EXPECT_TRUE(c.io.run(close_handled(control)));
  const auto at_closed = handled->snapshot();
  std::this_thread::sleep_for(500ms);
  const auto items = handled->snapshot();
  EXPECT_EQ(items, at_closed) << "handled after closed()";
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items.back(), "control:s:close");
  EXPECT_NE(items[items.size() - 2].find(" done"), std::string::npos) << "the close came before the message in hand";
  const size_t taken = std::count_if(items.begin(), items.end(), [](const std::string& s) {
    return s.find(" done") == std::string::npos && s != "control:s:close";
  });
  EXPECT_LT(taken, 20u);
  auto dropped = capture.with_message("dropped what the far side sent and was not handled before the close");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("label"), "control");
  EXPECT_EQ(std::stoul(dropped[0].field("messages")), 20u - taken);
}

}  // namespace
