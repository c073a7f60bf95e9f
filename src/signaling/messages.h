// The signaling wire format: the envelope around every frame, the records the server sends, the signal
// payload exchanged with the viewer, and the senders that queue the agent's own messages.
//
// Data objects are nlohmann::json values, whose object keys are kept in byte-wise ascending order, so
// every data object the agent writes comes out byte-sorted at every level. Only the envelope keeps its
// own order ("type" before "data").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "signaling/envelope.h"
#include "signaling/queues.h"

namespace signaling {

// ---- records the server sends ----

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Registered {
  std::string device_id;
  std::string device_secret;
};

struct HelloOk {
  std::string device_id;
};

struct Incoming {
  std::string session_id;
  std::string viewer_name;
  std::string password;
};

struct SessionReady {
  std::string session_id;
  std::string viewer_name;
  std::vector<IceServer> ice_servers;
  bool polite = false;
};

struct SignalIn {
  std::string session_id;
  Json payload;
};

struct PeerGone {
  std::string session_id;
  std::string reason;
};

struct ServerError {
  std::string code;
  std::string message;
};

// Each reader takes the envelope's data (null when the frame had none, which fails: every record is an
// object). Unknown keys are skipped; null is refused for defaulted fields.
common::Result<IceServer> decode_ice_server(const Json& data);
common::Result<Registered> decode_registered(const Json& data);
common::Result<HelloOk> decode_hello_ok(const Json& data);
common::Result<Incoming> decode_incoming(const Json& data);
common::Result<SessionReady> decode_session_ready(const Json& data);
// Takes the payload out of `data` rather than copying it: a copy recurses once per level of nesting.
common::Result<SignalIn> decode_signal_in(Json&& data);
common::Result<PeerGone> decode_peer_gone(const Json& data);
common::Result<ServerError> decode_server_error(const Json& data);

// ---- signal payload ----

struct SessionDescription {
  std::string sdp;
  std::string type;  // "offer", "pranswer", "answer", "rollback" or "Unspecified", exactly
};

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

using SignalPayload = std::variant<SessionDescription, IceCandidateInit>;

common::Result<SessionDescription> decode_session_description(const Json& value);
common::Result<IceCandidateInit> decode_ice_candidate(const Json& value);

// {"description": …} is looked for first, then {"candidate": …}. Nothing when the payload is not an
// object or holds neither key (the receiver ignores such a payload); an error when the form present is
// malformed.
common::Result<std::optional<SignalPayload>> decode_signal_payload(const Json& payload);

// {"description":{"sdp":…,"type":…}} or {"candidate":{"candidate":…,"sdpMLineIndex":…,"sdpMid":…,
// "usernameFragment":…}} with all four candidate keys present (null where a value is not given).
Json encode_signal_payload(const SignalPayload& payload);

// The form of every candidate the agent gathers: sdpMid "", sdpMLineIndex 0, usernameFragment null.
IceCandidateInit local_candidate(std::string candidate_attribute);

// ---- the agent's outbound messages ----

// An empty reason leaves "reason" out of the data object altogether.
struct SessionDecision {
  std::string session_id;
  std::string reason;
};

struct SignalOut {
  std::string session_id;
  Json payload;
};

// Encodes {type, data} and queues it as one text message. Errors: "encoding envelope" when encoding
// fails, "signaling channel is closed" when the connection task has ended; the message is then lost.
common::Status send_envelope(const SignalingSender& sender, std::string_view type, const Json& data);

// "accept", "reject" and "close".
common::Status send_session_message(const SignalingSender& sender, std::string_view type,
                                    const SessionDecision& decision);

common::Status send_signal(const SignalingSender& sender, const SignalOut& signal);

}  // namespace signaling
