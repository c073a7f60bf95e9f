// The relay probe on the WebRTC adapter: a throw-away peer connection with the servers under test,
// one data channel so that the offer has something to gather for, and a count of the local candidates
// it reports until gathering completes or the wait runs out. Nothing is ever sent to a peer.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/channel.h"
#include "common/log.h"
#include "turn/probe.h"
#include "webrtc/peer_connection.h"

namespace turn {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "velkarion_connect_agent::turn";

CandidateType to_probe_type(webrtc::CandidateType type) {
  switch (type) {
    case webrtc::CandidateType::ServerReflexive: return CandidateType::ServerReflexive;
    case webrtc::CandidateType::PeerReflexive: return CandidateType::PeerReflexive;
    case webrtc::CandidateType::Relay: return CandidateType::Relay;
    case webrtc::CandidateType::Host: break;
  }
  return CandidateType::Host;
}

// The gathering-complete signal: room for one message, so a second "complete" is dropped and the
// handler that reports it never waits.
struct GatheringDone {
  common::Sender<std::monostate> tx;
  std::atomic<bool> full{false};

  void post() {
    if (!full.exchange(true)) tx.send(std::monostate{});
  }
};

class WebrtcProbe final : public RelayProbe {
 public:
  asio::awaitable<common::Result<RelayReport>> check_relay(std::vector<signaling::IceServer> ice_servers) override {
    auto executor = co_await asio::this_coro::executor;

    webrtc::Configuration config;
    for (auto& server : ice_servers)
      config.ice_servers.push_back({std::move(server.urls), std::move(server.username), std::move(server.credential)});

    auto create_op = webrtc::PeerConnection::create(executor, std::move(config));
    auto created = co_await std::move(create_op);
    if (!created) co_return std::move(created).error().context("creating a peer connection for the relay check");
    webrtc::PeerConnection pc = std::move(*created);

    auto report = std::make_shared<SharedReport>();
    auto [tx, rx] = common::make_channel<std::monostate>();
    auto done = std::make_shared<GatheringDone>();
    done->tx = tx;

    pc.on_local_candidate([report](std::optional<webrtc::LocalCandidate> candidate) {
      if (!candidate) return;  // the end of gathering carries no candidate
      try {
        report->add_candidate(to_probe_type(candidate->info.type), candidate->info.address, candidate->info.port);
      } catch (...) {
        report->mark_damaged();
      }
    });
    pc.on_ice_gathering_state([done](webrtc::IceGatheringState state) {
      if (state == webrtc::IceGatheringState::Complete) done->post();
    });

    auto gather_op = gather(pc, executor, rx);
    auto outcome = co_await std::move(gather_op);
    // The connection goes in every case; a failure to close changes nothing about what was seen.
    auto close_op = pc.close();
    if (auto closed = co_await std::move(close_op); !closed)
      VCA_DEBUG(kTarget, "closing the relay check's peer connection failed", {"err", closed.error().message()});
    if (!outcome) co_return std::move(outcome).error();
    co_return report->snapshot();
  }

 private:
  // Steps from the data channel to the end of the bounded wait.
  static asio::awaitable<common::Status> gather(webrtc::PeerConnection pc, asio::any_io_executor executor,
                                                common::Receiver<std::monostate>& rx) {
    using namespace asio::experimental::awaitable_operators;
    auto channel_op = pc.create_data_channel("probe");
    auto channel = co_await std::move(channel_op);
    if (!channel) co_return std::move(channel).error().context("creating the probe data channel");

    auto offer_op = pc.create_offer();
    auto offer = co_await std::move(offer_op);
    if (!offer) co_return std::move(offer).error().context("create_offer");

    auto set_op = pc.set_local_description(std::move(*offer));
    auto set = co_await std::move(set_op);
    if (!set) co_return std::move(set).error().context("set_local_description");

    // A message, the end of the queue and the end of the wait all end it alike.
    asio::steady_timer timer(executor, kGatheringWait);
    auto wait_done = rx.async_receive(asio::as_tuple(asio::use_awaitable));
    auto wait_timer = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(wait_done) || std::move(wait_timer);
    co_await std::move(either);
    co_return common::ok();
  }
};

}  // namespace

std::unique_ptr<RelayProbe> make_relay_probe() { return std::make_unique<WebrtcProbe>(); }

}  // namespace turn
