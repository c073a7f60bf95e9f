// Plain records of the WebRTC adapter: what a caller passes in and gets back. No GStreamer types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

// One STUN or TURN server in the W3C form ("stun:host:port", "turn:host:port?transport=udp").
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  // Host addresses ICE may gather on; empty means every interface but loopback, or the loopback ones on
  // a machine that has nothing else. Tests on loopback set 127.0.0.1, and TCP candidates are then left
  // out as well.
  std::vector<std::string> local_addresses;
};

// "offer" or "answer" with its SDP text.
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// A candidate as the W3C initialiser carries it: "candidate:" followed by the RFC 8839 attribute value.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// The fields of one candidate attribute (RFC 8839).
struct CandidateInfo {
  std::string foundation;
  unsigned component = 0;
  std::string transport;
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Host;
};

// A candidate gathered on this side: its text as it goes into an initialiser ("candidate:..."), the
// media line it belongs to (always 0 with max-bundle) and its parsed fields.
struct LocalCandidate {
  std::string candidate;
  unsigned mline_index = 0;
  CandidateInfo info;
};

enum class IceGatheringState { New, Gathering, Complete };

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

enum class DataChannelState { Connecting, Open, Closing, Closed };

struct DataChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_packet_lifetime;  // milliseconds
  std::optional<std::uint16_t> max_retransmits;
  std::string protocol;
  // Set for a channel negotiated out of band on this stream id.
  std::optional<std::uint16_t> negotiated_id;
};

struct DataChannelMessage {
  bool is_string = false;
  std::vector<std::uint8_t> data;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// "New", "Connecting", ... as the session's log lines name them.
std::string_view to_string(PeerConnectionState state);
std::string_view to_string(IceGatheringState state);
std::string_view to_string(DataChannelState state);
std::string_view to_string(CandidateType type);

}  // namespace webrtc
