#include <gtest/gtest.h>

#include "webrtc/portable.h"

namespace {

using webrtc::IceServer;

TEST(IceServers, ConvertToWebrtcbinForms) {
  struct Case {
    IceServer server;
    std::optional<std::string> stun;
    std::vector<std::string> turn;
    size_t skipped;
  };
  std::vector<Case> cases = {
      {{{"stun:stun.example.org:3478"}, "", ""}, "stun://stun.example.org:3478", {}, 0},
      {{{"stun:stun.example.org"}, "", ""}, "stun://stun.example.org", {}, 0},
      // TURN REST user names hold ':' and base64 passwords '+', '/' and '=': encoded, or libnice would
      // split user and password at the wrong place.
      {{{"turn:relay.example.org:3478?transport=udp"}, "1700000000:agent", "a+b/c="},
       std::nullopt,
       {"turn://1700000000%3Aagent:a%2Bb%2Fc%3D@relay.example.org:3478?transport=udp"},
       0},
      {{{"turns:relay.example.org:5349?transport=tcp"}, "u", "p@ss"},
       std::nullopt,
       {"turns://u:p%40ss@relay.example.org:5349?transport=tcp"},
       0},
      {{{"TURN:relay.example.org"}, "", ""}, std::nullopt, {"turn://:@relay.example.org"}, 0},
      // Unknown schemes, unknown query keys and URLs that would change the URI's structure are left out.
      {{{"http://x", "turn:host?foo=bar", "stun:host/../x", "nonsense"}, "u", "p"}, std::nullopt, {}, 4},
  };
  for (const auto& c : cases) {
    auto out = webrtc::convert_ice_servers({c.server});
    EXPECT_EQ(out.stun, c.stun) << c.server.urls.front();
    EXPECT_EQ(out.turn, c.turn) << c.server.urls.front();
    EXPECT_EQ(out.skipped.size(), c.skipped) << c.server.urls.front();
  }
}

TEST(IceServers, FirstStunWinsAndEveryTurnIsKeptInOrder) {
  auto out = webrtc::convert_ice_servers({{{"stun:a:1", "stun:b:2"}, "", ""},
                                          {{"turn:t1:3478", "turn:t2:3478?transport=tcp"}, "u", "p"}});
  EXPECT_EQ(out.stun, "stun://a:1");
  EXPECT_EQ(out.turn, (std::vector<std::string>{"turn://u:p@t1:3478", "turn://u:p@t2:3478?transport=tcp"}));
  EXPECT_EQ(out.skipped, std::vector<std::string>{"stun:b:2"});
  EXPECT_TRUE(webrtc::convert_ice_servers({}).turn.empty());
}

TEST(IceServers, TurnCredentialsAreHiddenInLogText) {
  EXPECT_EQ(webrtc::redact_turn_credentials("validating turn server, turn://1700%3Aa:s3cr%2Bt@relay:3478?transport=udp"),
            "validating turn server, turn://***@relay:3478?transport=udp");
  EXPECT_EQ(webrtc::redact_turn_credentials("a turns://u:p@h b turn://x:y@z"), "a turns://***@h b turn://***@z");
  EXPECT_EQ(webrtc::redact_turn_credentials("turn://host:3478 no userinfo"), "turn://host:3478 no userinfo");
  EXPECT_EQ(webrtc::redact_turn_credentials("nothing here"), "nothing here");
}

TEST(Candidates, ParsesTheAttributeForms) {
  auto host = webrtc::parse_candidate("candidate:1 1 UDP 2015363327 127.0.0.1 41234 typ host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->foundation, "1");
  EXPECT_EQ(host->component, 1u);
  EXPECT_EQ(host->transport, "UDP");
  EXPECT_EQ(host->priority, 2015363327u);
  EXPECT_EQ(host->address, "127.0.0.1");
  EXPECT_EQ(host->port, 41234);
  EXPECT_EQ(host->type, webrtc::CandidateType::Host);

  auto relay = webrtc::parse_candidate("a=candidate:4 1 UDP 16777215 203.0.113.5 50000 typ relay raddr 0.0.0.0 rport 0");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->type, webrtc::CandidateType::Relay);
  EXPECT_EQ(relay->address, "203.0.113.5");
  EXPECT_EQ(webrtc::parse_candidate("3 1 UDP 1 198.51.100.2 1 typ srflx raddr 10.0.0.2 rport 5")->type,
            webrtc::CandidateType::ServerReflexive);
  EXPECT_EQ(webrtc::parse_candidate("candidate:5 1 TCP 1 ::1 9 typ prflx tcptype active")->type,
            webrtc::CandidateType::PeerReflexive);

  for (const char* bad : {"", "candidate:", "candidate:1 1 UDP 1 127.0.0.1 70000 typ host",
                          "candidate:1 1 UDP x 127.0.0.1 1 typ host", "candidate:1 1 UDP 1 127.0.0.1 1 type host",
                          "candidate:1 1 UDP 1 127.0.0.1 1 typ weird"}) {
    EXPECT_FALSE(webrtc::parse_candidate(bad)) << bad;
  }
}

TEST(Offer, FeedbackLinesAreReplacedAfterTheFmtpAndOtherSectionsKept) {
  std::string sdp =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 nack\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtcp-fb:102 transport-cc\r\n"
      "a=rtpmap:96 rtx/90000\r\n"
      "a=fmtp:96 apt=102\r\n"
      "a=ssrc:42 msid:user1 webrtctransceiver0\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=rtcp-fb:102 nack\r\n";
  std::string out = webrtc::edit_offer(sdp, 102, "velkarion-screen", "video");
  EXPECT_EQ(out,
            "v=0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\n"
            "a=rtpmap:102 H264/90000\r\n"
            "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=rtcp-fb:102 nack\r\n"
            "a=rtcp-fb:102 nack pli\r\n"
            "a=rtcp-fb:102 ccm fir\r\n"
            "a=rtcp-fb:102 goog-remb\r\n"
            "a=rtcp-fb:102 transport-cc\r\n"
            "a=rtcp-fb:102 nack\r\n"
            "a=rtcp-fb:102 nack pli\r\n"
            "a=rtcp-fb:102 transport-cc\r\n"
            "a=rtpmap:96 rtx/90000\r\n"
            "a=fmtp:96 apt=102\r\n"
            "a=ssrc:42 msid:velkarion-screen video\r\n"
            "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=rtcp-fb:102 nack\r\n");
}

TEST(Offer, WithoutAnFmtpTheFeedbackFollowsTheRtpmap) {
  std::string out = webrtc::edit_offer("m=video 9 X 102\r\na=rtpmap:102 H264/90000\r\na=mid:v\r\n", 102, "s", "t");
  EXPECT_EQ(out.find("a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"), out.find("a=rtpmap"));
  EXPECT_NE(out.find("a=rtcp-fb:102 transport-cc\r\na=mid:v\r\n"), std::string::npos);
}

// ---- RTCP ----

std::vector<std::uint8_t> psfb(std::uint8_t fmt, std::vector<std::uint8_t> fci = {}) {
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(0x80 | fmt), 206, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  p.insert(p.end(), fci.begin(), fci.end());
  size_t words = p.size() / 4 - 1;
  p[2] = static_cast<std::uint8_t>(words >> 8);
  p[3] = static_cast<std::uint8_t>(words);
  return p;
}

std::vector<std::uint8_t> remb(std::uint8_t exponent, std::uint32_t mantissa) {
  return psfb(15, {'R', 'E', 'M', 'B', 1, static_cast<std::uint8_t>((exponent << 2) | (mantissa >> 16)),
                   static_cast<std::uint8_t>(mantissa >> 8), static_cast<std::uint8_t>(mantissa), 0, 0, 0, 2});
}

TEST(Rtcp, TellsFeedbackApart) {
  using Kind = webrtc::RtcpFeedback::Kind;
  std::vector<std::uint8_t> compound;
  // A receiver report with one block: 10/256 lost, a cumulative loss of -1 (24-bit signed), jitter 77.
  std::vector<std::uint8_t> rr = {0x81, 201, 0, 7, 0, 0, 0, 9, 0, 0, 0, 2, 10, 0xFF, 0xFF, 0xFF,
                                  0, 0, 0x10, 0, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0, 0};
  compound.insert(compound.end(), rr.begin(), rr.end());
  auto pli = psfb(1);
  compound.insert(compound.end(), pli.begin(), pli.end());
  compound.insert(compound.end(), pli.begin(), pli.end());
  auto fir = psfb(4, {0, 0, 0, 2, 1, 0, 0, 0});
  compound.insert(compound.end(), fir.begin(), fir.end());
  auto nack = psfb(1);
  nack[1] = 205;  // generic NACK (RTPFB 1)
  compound.insert(compound.end(), nack.begin(), nack.end());

  auto out = webrtc::parse_rtcp(compound);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].kind, Kind::ReceiverReport);
  EXPECT_EQ(out[0].sender_ssrc, 9u);
  EXPECT_EQ(out[0].media_ssrc, 2u);
  EXPECT_EQ(out[0].fraction_lost, 10);
  EXPECT_EQ(out[0].cumulative_lost, -1);
  EXPECT_EQ(out[0].highest_sequence, 0x1000u);
  EXPECT_EQ(out[0].jitter, 77u);
  // Two loss indications in one compound packet are two entries: two keyframe requests.
  EXPECT_EQ(out[1].kind, Kind::PictureLoss);
  EXPECT_EQ(out[2].kind, Kind::PictureLoss);
  EXPECT_EQ(out[3].kind, Kind::FullIntraRequest);
  EXPECT_EQ(out[4].kind, Kind::Other);
  EXPECT_EQ(out[4].packet_type, 205);
}

TEST(Rtcp, RembBitrateIsMantissaShiftedByExponent) {
  struct Case {
    std::uint8_t exponent;
    std::uint32_t mantissa;
    double bps;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 0}, {0, 1000, 1000}, {3, 187500, 1500000}, {6, 0x3FFFF, 16777152.0},
                                         {63, 0x3FFFF, 0x3FFFF * 9223372036854775808.0}}) {
    auto out = webrtc::parse_rtcp(remb(c.exponent, c.mantissa));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, webrtc::RtcpFeedback::Kind::Remb);
    EXPECT_FLOAT_EQ(out[0].remb_bitrate, static_cast<float>(c.bps)) << int(c.exponent) << " " << c.mantissa;
  }
  // An application feedback without the "REMB" identifier is not a bandwidth report.
  auto other = remb(1, 1);
  other[12] = 'X';
  EXPECT_EQ(webrtc::parse_rtcp(other)[0].kind, webrtc::RtcpFeedback::Kind::Other);
}

TEST(Rtcp, LengthsAreCheckedBeforeReading) {
  auto pli = psfb(1);
  std::vector<std::uint8_t> data = pli;
  auto big = remb(2, 5);
  big[3] = 40;  // claims far more than is there
  data.insert(data.end(), big.begin(), big.end());
  auto out = webrtc::parse_rtcp(data);
  ASSERT_EQ(out.size(), 1u) << "what came before the broken packet is kept";
  EXPECT_EQ(out[0].kind, webrtc::RtcpFeedback::Kind::PictureLoss);

  std::vector<std::uint8_t> short_rr = {0x81, 201, 0, 1, 0, 0, 0, 9};  // one block announced, none there
  EXPECT_TRUE(webrtc::parse_rtcp(short_rr).empty());
  std::vector<std::uint8_t> short_remb = psfb(15, {'R', 'E', 'M', 'B'});
  EXPECT_EQ(webrtc::parse_rtcp(short_remb)[0].kind, webrtc::RtcpFeedback::Kind::Other);
  EXPECT_TRUE(webrtc::parse_rtcp(std::vector<std::uint8_t>{0x80, 206}).empty());
  std::vector<std::uint8_t> wrong_version = pli;
  wrong_version[0] = 0x41;
  EXPECT_TRUE(webrtc::parse_rtcp(wrong_version).empty());
}

}  // namespace

namespace {

// The viewer's feedback waits for the reader in a bounded place: a flood leaves the newest of each
// kind and a few loss reports, never a backlog, and a reader that keeps up sees every loss report.
TEST(RtcpPending, AFloodLeavesTheNewestOfEachKind) {
  using Kind = webrtc::RtcpFeedback::Kind;
  const auto remb = [](float bps) {
    webrtc::RtcpFeedback f;
    f.kind = Kind::Remb;
    f.remb_bitrate = bps;
    return f;
  };
  const webrtc::RtcpFeedback pli{Kind::PictureLoss};
  webrtc::PendingFeedback pending;
  EXPECT_TRUE(pending.empty());
  for (int i = 0; i < 100'000; ++i) pending.add({remb(100'000), pli, remb(100'000'000.f + static_cast<float>(i))});
  auto taken = pending.take();
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(taken.size(), webrtc::PendingFeedback::kMaxPendingLossReports + 1);
  for (std::size_t i = 0; i + 1 < taken.size(); ++i) EXPECT_EQ(taken[i].kind, Kind::PictureLoss);
  EXPECT_EQ(taken.back().kind, Kind::Remb);
  EXPECT_EQ(taken.back().remb_bitrate, 100'000'000.f + 99'999.f);

  // Read as it comes: two loss reports of one packet stay two, and each kind keeps its own.
  pending.add({pli, pli, webrtc::RtcpFeedback{Kind::FullIntraRequest}, remb(3'000'000)});
  taken = pending.take();
  std::vector<Kind> kinds;
  for (const auto& f : taken) kinds.push_back(f.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::PictureLoss, Kind::PictureLoss, Kind::FullIntraRequest, Kind::Remb}));
  EXPECT_TRUE(pending.take().empty());
}

}  // namespace
