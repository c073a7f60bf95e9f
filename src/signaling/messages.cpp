/*
 * Converts between JSON data and the typed signaling records, and queues the agent's own messages.
 * Each decoder first insists on an object, then reads its members one after another and returns
 * the first failure, so a caller gets a complete record or an error. Sending runs the other way:
 * the helpers build a data object, and send_envelope turns it into text and puts it on the
 * outbound queue. Nothing is stored between calls.
 */
#include "signaling/messages.h"

#include <array>

namespace signaling {
namespace {

using common::json::defaulted;
using common::json::nullable;
using common::json::required;

// Null data from a frame without "data" fails here, so even a record whose members are all
// optional needs at least {}.
common::Status expect_object(const Json& value) {
  if (value.is_object()) return common::ok();
  return common::make_error("invalid type: {}, expected a map", common::json::type_name(value));
}

// Unwraps a member read, returning its failure from the enclosing decoder.
#define VCA_READ(target, expr)                              \
  do {                                                      \
    auto read_ = (expr);                                    \
    if (!read_) return std::move(read_).error();            \
    target = std::move(*read_);                             \
  } while (0)

common::Result<std::vector<std::string>> read_string_array(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  // An absent key gives an empty list, but a null one fails the array check below. A single item
  // that is not a string fails the whole list.
  if (it == object.end()) return out;
  if (!it->is_array())
    return common::make_error("invalid type: {}, expected a sequence for field `{}`",
                              common::json::type_name(*it), key);
  for (const auto& item : *it) {
    if (!item.is_string())
      return common::make_error("invalid type: {}, expected a string in field `{}`", common::json::type_name(item),
                                key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Also used for each entry of "ice_servers" in decode_session_ready, so an error here fails that
// whole record.
common::Result<IceServer> decode_ice_server(const Json& data) {
  VCA_TRY_STATUS(expect_object(data));
  IceServer s;
  VCA_READ(s.urls, read_string_array(data, "urls"));
  VCA_READ(s.username, defaulted<std::string>(data, "username", ""));
  VCA_READ(s.credential, defaulted<std::string>(data, "credential", ""));
  return s;
}

common::Result<Registered> decode_registered(const Json& data) {
  VCA_TRY_STATUS(expect_object(data));
  Registered r;
  // Both members are required, so a registration without its secret is an error and not a record
  // with an empty field.
  VCA_READ(r.device_id, required<std::string>(data, "device_id"));
  VCA_READ(r.device_secret, required<std::string>(data, "device_secret"));
  return r;
}

common::Result<HelloOk> decode_hello_ok(const Json& data) {
  VCA_TRY_STATUS(expect_object(data));
  HelloOk r;
  // An absent id is accepted and becomes the empty string, so callers must be ready for that.
  VCA_READ(r.device_id, defaulted<std::string>(data, "device_id", ""));
  return r;
}

common::Result<Incoming> decode_incoming(const Json& data) {
  VCA_TRY_STATUS(expect_object(data));
  Incoming r;
  VCA_READ(r.session_id, required<std::string>(data, "session_id"));
  VCA_READ(r.viewer_name, defaulted<std::string>(data, "viewer_name", ""));
  // Without a "password" member the field is the empty string, which the record cannot tell apart
  // from a password sent as "".
  VCA_READ(r.password, defaulted<std::string>(data, "password", ""));
  return r;
}

common::Result<SessionReady> decode_session_ready(const Json& data) {
  VCA_TRY_STATUS(expect_object(data));
  SessionReady r;
  VCA_READ(r.session_id, required<std::string>(data, "session_id"));
  VCA_READ(r.viewer_name, defaulted<std::string>(data, "viewer_name", ""));
  // An absent list leaves ice_servers empty. One malformed entry fails the record instead of being
  // skipped, and the added context names the list, since the inner error speaks only of the entry.
  if (auto it = data.find("ice_servers"); it != data.end()) {
    if (!it->is_array())
      return common::make_error("invalid type: {}, expected a sequence for field `ice_servers`",
                                common::json::type_name(*it));
    for (const auto& item : *it) {
      auto server = decode_ice_server(item);
      if (!server) return std::move(server).error().context("field `ice_servers`");
      r.ice_servers.push_back(std::move(*server));
    }
  }
  VCA_READ(r.polite, defaulted<bool>(data, "polite", false));
  return r;
}

common::Result<SignalIn> decode_signal_in(Json&& data) {
  VCA_TRY_STATUS(expect_object(data));
  SignalIn r;
  VCA_READ(r.session_id, required<std::string>(data, "session_id"));
  // Only presence is checked: a payload of any JSON type, null included, is accepted here and
  // judged later by decode_signal_payload.
  auto it = data.find("payload");
  if (it == data.end()) return common::make_error("missing field `payload`");
  // The move leaves `data` without its payload value, so the caller must not read it from there
  // afterwards. It comes last, so a failed decode leaves `data` whole.
  r.payload = std::move(*it);
  return r;
}

common::Result<PeerGone> decode_peer_gone(const Json& data) {
  VCA_TRY_STATUS(expect_object(data));
  PeerGone r;
  VCA_READ(r.session_id, required<std::string>(data, "session_id"));
  VCA_READ(r.reason, defaulted<std::string>(data, "reason", ""));
  return r;
}

common::Result<ServerError> decode_server_error(const Json& data) {
  VCA_TRY_STATUS(expect_object(data));
  ServerError r;
  // The code is required, while a missing message becomes the empty string.
  VCA_READ(r.code, required<std::string>(data, "code"));
  VCA_READ(r.message, defaulted<std::string>(data, "message", ""));
  return r;
}

common::Result<SessionDescription> decode_session_description(const Json& value) {
  VCA_TRY_STATUS(expect_object(value));
  SessionDescription d;
  VCA_READ(d.sdp, required<std::string>(value, "sdp"));
  VCA_READ(d.type, required<std::string>(value, "type"));
  static constexpr std::array<std::string_view, 5> kTypes = {"offer", "pranswer", "answer", "rollback",
                                                             "Unspecified"};
  // The comparison is exact, so "offer" passes and "Offer" is refused. The SDP text itself is not
  // examined here.
  for (auto t : kTypes)
    if (d.type == t) return d;
  return common::Error("invalid value: unknown variant for field `type`, expected one of `offer`, "
                       "`pranswer`, `answer`, `rollback`, `Unspecified`");
}

common::Result<IceCandidateInit> decode_ice_candidate(const Json& value) {
  VCA_TRY_STATUS(expect_object(value));
  IceCandidateInit c;
  VCA_READ(c.candidate, required<std::string>(value, "candidate"));
  // These three go into optional fields, which keeps "not given" distinct from an empty sdpMid or
  // an index of 0.
  VCA_READ(c.sdp_mid, nullable<std::string>(value, "sdpMid"));
  VCA_READ(c.sdp_mline_index, nullable<uint16_t>(value, "sdpMLineIndex"));
  VCA_READ(c.username_fragment, nullable<std::string>(value, "usernameFragment"));
  return c;
}

common::Result<std::optional<SignalPayload>> decode_signal_payload(const Json& payload) {
  if (!payload.is_object()) return std::optional<SignalPayload>();
  // The presence of the key decides, not its value: {"description":null,"candidate":{…}} fails on
  // the description and does not fall back to the candidate. Callers must tell apart three
  // results: an error, an empty optional, and a payload.
  if (auto it = payload.find("description"); it != payload.end()) {
    auto d = decode_session_description(*it);
    if (!d) return std::move(d).error().context("field `description`");
    return std::optional<SignalPayload>(std::move(*d));
  }
  if (auto it = payload.find("candidate"); it != payload.end()) {
    auto c = decode_ice_candidate(*it);
    if (!c) return std::move(c).error().context("field `candidate`");
    return std::optional<SignalPayload>(std::move(*c));
  }
  return std::optional<SignalPayload>();
}

Json encode_signal_payload(const SignalPayload& payload) {
  Json out = Json::object();
  if (const auto* d = std::get_if<SessionDescription>(&payload)) {
    // A braced list made up only of pairs that start with a string becomes a JSON object, here
    // with the keys "sdp" and "type".
    out["description"] = Json{{"sdp", d->sdp}, {"type", d->type}};
    return out;
  }
  // The variant has two alternatives, so this get cannot throw once the description is ruled out.
  // A third alternative would need its own branch above.
  const auto& c = std::get<IceCandidateInit>(payload);
  Json candidate = Json::object();
  candidate["candidate"] = c.candidate;
  // Json() is null, so a value that is not given still writes its key.
  candidate["sdpMid"] = c.sdp_mid ? Json(*c.sdp_mid) : Json();
  candidate["sdpMLineIndex"] = c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json();
  candidate["usernameFragment"] = c.username_fragment ? Json(*c.username_fragment) : Json();
  out["candidate"] = std::move(candidate);
  return out;
}

IceCandidateInit local_candidate(std::string candidate_attribute) {
  // The empty string and the zero are values that are present, so encode_signal_payload writes
  // "sdpMid":"" and "sdpMLineIndex":0; only the nullopt becomes null.
  return IceCandidateInit{std::move(candidate_attribute), std::string(), uint16_t{0}, std::nullopt};
}

common::Status send_envelope(const SignalingSender& sender, std::string_view type, const Json& data) {
  // Encoding comes before the queue is touched, so a message that cannot be encoded leaves nothing
  // behind in it.
  auto text = encode_envelope(type, data);
  if (!text) return std::move(text).error().context("encoding envelope");
  if (!sender.put(std::move(*text))) return common::Error("signaling channel is closed");
  return common::ok();
}

common::Status send_session_message(const SignalingSender& sender, std::string_view type,
                                    const SessionDecision& decision) {
  // `type` is passed on unchecked, so the caller must give one that the server knows. For session
  // "s1" and an empty reason the data is {"session_id":"s1"}.
  Json data = Json::object();
  if (!decision.reason.empty()) data["reason"] = decision.reason;
  data["session_id"] = decision.session_id;
  return send_envelope(sender, type, data);
}

common::Status send_signal(const SignalingSender& sender, const SignalOut& signal) {
  Json data = Json::object();
  // The payload is copied because `signal` is const, and the copy can throw, for example when
  // memory runs out. The catch keeps this function reporting through its Status; encoding errors
  // are handled separately in encode_envelope.
  try {
    data["payload"] = signal.payload;
    data["session_id"] = signal.session_id;
  } catch (const std::exception&) {
    return common::Error("could not copy the payload").context("encoding payload");
  }
  return send_envelope(sender, "signal", data);
}

}  // namespace signaling
