// Every reader of text that comes from outside the process (the signaling server, the six data
// channels' peers, the HTTP services, the credentials file) accepts 512 levels of nesting and refuses
// 513, with an error that does not quote the text: a deeper value would overflow the stack when copied
// or written out.
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "ai/analyse/analyse.h"
#include "ai_selfservice/turn.h"
#include "chat/page_protocol.h"
#include "clipboard/message.h"
#include "common/json.h"
#include "config/credentials.h"
#include "remediate/messages.h"
#include "session/control_channel.h"
#include "session/diagnostics_channel.h"
#include "signaling/envelope.h"
#include "signaling/messages.h"
#include "transfer/messages.h"
#include "turn/credentials.h"

namespace {

// Arrays nested `levels` deep around a zero.
std::string nested(int levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); }

// A valid message of one reader with `pad` in a member the reader skips.
struct Reader {
  const char* name;
  // Levels the message itself opens around the pad.
  int around;
  std::function<std::string(const std::string& pad)> text;
  // Empty when the text was read; otherwise the reader's error text (or a note that it was refused).
  std::function<std::string(const std::string& text)> read;
};

template <typename R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error().to_string();
}

const std::string kDiagnosis =
    R"({"summary":"S","root_cause":"R","confidence":"low","steps":[],"unknowns":[]})";

std::vector<Reader> readers() {
  return {
      {"signaling envelope", 1, [](const std::string& pad) { return R"({"type":"pong","data":)" + pad + "}"; },
       [](const std::string& t) { return error_of(signaling::decode_envelope(t)); }},
      {"signaling signal message", 2,
       [](const std::string& pad) { return R"({"type":"signal","data":{"session_id":"s","payload":)" + pad + "}}"; },
       [](const std::string& t) {
         auto envelope = signaling::decode_envelope(t);
         if (!envelope) return envelope.error().to_string();
         return error_of(signaling::decode_signal_in(std::move(envelope->data)));
       }},
      {"signaling session_ready message", 2,
       [](const std::string& pad) {
         return R"({"type":"session_ready","data":{"session_id":"s","extra":)" + pad + "}}";
       },
       [](const std::string& t) {
         auto envelope = signaling::decode_envelope(t);
         if (!envelope) return envelope.error().to_string();
         return error_of(signaling::decode_session_ready(envelope->data));
       }},
      {"control channel", 1, [](const std::string& pad) { return R"({"t":"s","i":1,"pad":)" + pad + "}"; },
       [](const std::string& t) {
         auto decoded = session::decode_control_message(t);
         return std::holds_alternative<session::ControlRequest>(decoded) ? std::string() : "undecodable";
       }},
      {"diagnostics channel", 1,
       [](const std::string& pad) { return R"({"t":"dx","id":"1","cmd":"inventory","pad":)" + pad + "}"; },
       [](const std::string& t) {
         return session::decode_diagnostics_request(t) ? std::string() : "not a request";
       }},
      {"transfer channel", 1, [](const std::string& pad) { return R"({"t":"done","id":"1","pad":)" + pad + "}"; },
       [](const std::string& t) { return error_of(transfer::service::Request::deserialize(t)); }},
      {"clipboard channel", 1, [](const std::string& pad) { return R"({"t":"release","seq":4,"note":)" + pad + "}"; },
       [](const std::string& t) { return error_of(clipboard::read_message(t)); }},
      {"remediate channel", 1, [](const std::string& pad) { return R"({"t":"approve","id":"a","pad":)" + pad + "}"; },
       [](const std::string& t) { return error_of(remediate::read_request(t)); }},
      {"chat page protocol", 1, [](const std::string& pad) { return R"({"type":"end_session","pad":)" + pad + "}"; },
       [](const std::string& t) { return chat::decode_from_page(t) ? std::string() : "undecodable"; }},
      {"TURN credential answer", 1,
       [](const std::string& pad) { return R"({"iceServers":[{"urls":["stun:a"]}],"pad":)" + pad + "}"; },
       [](const std::string& t) { return error_of(turn::parse_ice_servers_response(t)); }},
      {"AI analysis answer", 1,
       [](const std::string& pad) {
         common::json::Json block = {{"type", "text"}, {"text", kDiagnosis}};
         return R"({"type":"message","stop_reason":"end_turn","content":[)" + block.dump() + R"(],"pad":)" + pad +
                "}";
       },
       [](const std::string& t) { return error_of(ai::analyse::read_answer(200, t)); }},
      {"AI analysis diagnosis", 1,
       [](const std::string& pad) { return kDiagnosis.substr(0, kDiagnosis.size() - 1) + R"(,"pad":)" + pad + "}"; },
       [](const std::string& t) { return error_of(ai::analyse::parse_diagnosis(t)); }},
      {"self-service turn answer", 1,
       [](const std::string& pad) {
         return R"({"result":{"reply":"r","action":{"type":"none"}},"pad":)" + pad + "}";
       },
       [](const std::string& t) { return error_of(ai_selfservice::parse_turn_response(t)); }},
      {"credentials file", 1,
       [](const std::string& pad) { return R"({"device_id":"1","device_secret":"s","pad":)" + pad + "}"; },
       [](const std::string& t) { return error_of(config::decode_credentials(t)); }},
  };
}

TEST(OutsideJsonDepth, EveryReaderAccepts512LevelsAndRefuses513) {
  for (const auto& reader : readers()) {
    SCOPED_TRACE(reader.name);
    const std::string deepest = reader.text(nested(common::json::kMaxDepth - reader.around));
    EXPECT_EQ(reader.read(deepest), "") << "512 levels are read";
    const std::string too_deep = reader.text(nested(common::json::kMaxDepth + 1 - reader.around));
    const std::string refused = reader.read(too_deep);
    EXPECT_NE(refused, "") << "513 levels are refused";
    EXPECT_EQ(refused.find("[[["), std::string::npos) << refused;
  }
}

TEST(OutsideJsonDepth, TheLimitCountsNestingNotBrackets) {
  using common::json::check_depth;
  const std::string at_limit = nested(common::json::kMaxDepth);
  EXPECT_TRUE(check_depth(at_limit));
  // Brackets inside strings, escaped quotes included, open nothing.
  EXPECT_TRUE(check_depth(R"(["\"[[[[)" + std::string(600, '[') + R"(", "\\"])"));
  // Side by side is not inside one another.
  EXPECT_TRUE(check_depth("[" + at_limit.substr(1, at_limit.size() - 2) + "," + at_limit.substr(1, at_limit.size() - 2) +
                          "]"));
  // A text the parser would stop reading at an unmatched close is not counted past it.
  EXPECT_TRUE(check_depth("]" + std::string(600, '[')));
  // Unclosed openings count as well: a million of them are refused at once.
  auto million = check_depth(std::string(1'000'000, '['));
  ASSERT_FALSE(million);
  EXPECT_EQ(million.error().to_string(), "the JSON text nests deeper than 512 levels");
  // Objects and arrays count alike.
  std::string mixed_text;
  for (int i = 0; i < 257; ++i) mixed_text += R"({"a":[)";
  for (int i = 0; i < 257; ++i) mixed_text += "]}";
  auto mixed = common::json::parse(mixed_text);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().to_string(), "the JSON text nests deeper than 512 levels");
}

}  // namespace
