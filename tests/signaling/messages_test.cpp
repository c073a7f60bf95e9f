// The signaling wire format: envelope reading and writing, the server's records, the signal payload,
// the senders, the log form of an undecodable frame, URL parsing and the back-off arithmetic.
#include <gtest/gtest.h>

#include "signaling/connection.h"
#include "signaling/messages.h"

namespace signaling {
namespace {

using namespace std::chrono_literals;

// Drops the value and keeps only success or the error, so results of different record types fit
// into one table column. The parameter is taken by value so that its error can be moved out.
template <typename T>
common::Status status_of(common::Result<T> r) {
  if (r) return common::ok();
  return std::move(r).error();
}

TEST(Envelope, EncodesCompactWithDataLastAndOmittedWhenEmpty) {
  EXPECT_EQ(*encode_envelope("pong"), R"({"type":"pong"})");
  EXPECT_EQ(*encode_envelope("pong", Json()), R"({"type":"pong"})");
  Json data = {{"z", 1}, {"a", {{"y", "é\"\\\n"}, {"b", nullptr}}}};
  EXPECT_EQ(*encode_envelope("x", data), R"({"type":"x","data":{"a":{"b":null,"y":"é\"\\\n"},"z":1}})");
  // A lone 0xff byte is not valid UTF-8 and so has no JSON form; the encoder has to hand this back
  // as an error result.
  EXPECT_FALSE(encode_envelope("x", Json{{"a", std::string("\xff")}}));
}

TEST(Envelope, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    // One column serves both outcomes: it is compared for equality on success, but only searched
    // for within the error text on failure.
    const char* type_or_error;  // the type on success, a piece of the error otherwise
  };
  const Case cases[] = {
      {R"({"type":"pong"})", true, "pong"},
      {R"({"type":"pong","data":null})", true, "pong"},
      {R"(  {"data":{"a":1},"type":"hello_ok","extra":[1]}  )", true, "hello_ok"},
      {R"({"type":"Hello_OK"})", true, "Hello_OK"},
      {R"({})", false, "missing field `type`"},
      {R"({"type":1})", false, "invalid type"},
      {R"({"type":"a","type":"b"})", false, "duplicate field `type`"},
      {R"({"type":"a","data":1,"data":2})", false, "duplicate field `data`"},
      {R"([{"type":"a"}])", false, "expected an envelope object"},
      {R"({"type":"a"} x)", false, "line 1"},
      {R"({"type":"a")", false, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = decode_envelope(c.text);
    // The message reads the error only when there is one, since a successful result has none to
    // show.
    ASSERT_EQ(e.has_value(), c.ok) << (e ? "" : e.error().to_string());
    if (c.ok) EXPECT_EQ(e->type, c.type_or_error);
    else EXPECT_NE(e.error().to_string().find(c.type_or_error), std::string::npos) << e.error().to_string();
  }
  // Inside "data" a repeated key is no error and the later value counts; other top-level keys may repeat.
  auto e = decode_envelope(R"({"x":1,"x":2,"type":"signal","data":{"k":1,"k":2}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data["k"], 2);
  // An absent "data" decodes to a JSON null, the same as an explicit null, so a record decoder
  // that needs an object gets null here.
  EXPECT_TRUE(decode_envelope(R"({"type":"pong"})")->data.is_null());
}

TEST(Envelope, AZeroByteAnywhereMakesTheFrameUndecodable) {
  using namespace std::string_literals;
  // The s suffix keeps each literal's full length. As a plain C string, a frame would end at its
  // first zero byte and the case would test something else.
  const std::string frames[] = {
      "\0{\"type\":\"pong\"}"s,
      "{\"type\":\"po\0ng\"}"s,
      "{\"type\":\"pong\"}\0"s,
      "{\"type\":\"pong\"}\0{\"type\":\"incoming\"}"s,
  };
  for (const auto& f : frames) {
    auto e = decode_envelope(f);
    ASSERT_FALSE(e) << e->type;
    EXPECT_NE(e.error().to_string().find("zero byte"), std::string::npos) << e.error().to_string();
  }
}

TEST(Envelope, ParseErrorsNeverQuoteTheFrame) {
  // The first literal is split after \x01 because a hex escape takes in every hex digit that
  // follows, and the "e" of "er2" is one. The three frames break on a raw control character in a
  // string, a bare word and a single-quoted key.
  const char* frames[] = {
      "{\"type\":\"a\",\"password\":\"hunt\x01" "er2\"}",
      R"({"type":"a","secret":hunter2})",
      R"({"type":"a", 'hunter2'; expected x})",
  };
  for (const char* f : frames) {
    auto e = decode_envelope(f);
    ASSERT_FALSE(e);
    std::string err = e.error().to_string();
    // Searches for "hunt" and not the whole word, because in the first frame the control byte
    // splits the word there.
    EXPECT_EQ(err.find("hunt"), std::string::npos) << err;
    EXPECT_NE(err.find("line 1, column"), std::string::npos) << err;
  }
}

TEST(FrameForLog, MasksSecretMembersAndCuts) {
  EXPECT_EQ(frame_for_log(R"({"type":"hello","data":{"device_secret":"s3cr3t","name":"pc"}})"),
            R"({"type":"hello","data":{"device_secret":"***","name":"pc"}})");
  // Broken JSON, escaped key names, nested and non-string values, spaces around the colon.
  EXPECT_EQ(frame_for_log(R"({"pass\u0077ord" : "a\"b", "credential":{"x":["}"]},"secret":42,)"),
            R"({"pass\u0077ord" : "***", "credential":"***","secret":"***",)");
  // With no closing quote, the value runs to the end of the frame, so everything after the colon
  // is replaced and no brace follows.
  EXPECT_EQ(frame_for_log(R"({"password":"never closed)"), R"({"password":"***")");
  // A value that merely reads "password" is kept.
  EXPECT_EQ(frame_for_log(R"({"a":"password","b":1})"), R"({"a":"password","b":1})");

  // The text before the run of "a" is 20 bytes long, so byte 256 falls inside the run and the cut
  // keeps exactly 256 bytes.
  std::string long_frame = R"({"type":"x","data":")" + std::string(300, 'a') + "é" + "\"}";
  std::string cut = frame_for_log(long_frame);
  EXPECT_LE(cut.size(), 256u);
  EXPECT_EQ(cut, long_frame.substr(0, 256));
  // Never half a UTF-8 character.
  std::string multibyte = "{\"type\":\"" + std::string(246, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}";
  // The prefix is 9 + 246 = 255 bytes, so a plain cut at 256 would end on 0xC3, the first half of
  // a two-byte character. The cut has to step back before it.
  std::string cut2 = frame_for_log(multibyte);
  EXPECT_LE(cut2.size(), 256u);
  EXPECT_NE(static_cast<unsigned char>(cut2.back()), 0xC3);
  // A secret past the cut is masked too (masking happens first).
  std::string late = "{\"pad\":\"" + std::string(250, 'p') + "\",\"password\":\"zzzzzz\"}";
  EXPECT_EQ(frame_for_log(late).find("zz"), std::string::npos);
}

TEST(Records, ServerRecordsTable) {
  auto data = [](const char* text) { return Json::parse(text); };
  // Successes with defaults.
  auto hello = decode_hello_ok(data("{}"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->device_id, "");
  EXPECT_FALSE(decode_hello_ok(Json()));  // a known message sent without data
  // The unknown key "x" is ignored even though its value is null.
  auto reg = decode_registered(data(R"({"device_id":"123456789","device_secret":"s","x":null})"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->device_secret, "s");
  auto ready = decode_session_ready(data(R"({"session_id":"s1"})"));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ice_servers.empty());
  EXPECT_FALSE(ready->polite);
  ready = decode_session_ready(data(
      R"({"session_id":"s1","polite":true,"ice_servers":[{"urls":["turn:a"],"username":"u","credential":"c","extra":1}]})"));
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->ice_servers.size(), 1u);
  EXPECT_EQ(ready->ice_servers[0].urls, std::vector<std::string>{"turn:a"});
  EXPECT_EQ(ready->ice_servers[0].credential, "c");
  EXPECT_TRUE(ready->polite);
  auto gone = decode_peer_gone(data(R"({"session_id":"s1"})"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "");
  auto sig = decode_signal_in(data(R"({"session_id":"s1","payload":"anything"})"));
  ASSERT_TRUE(sig);
  // The payload is carried as whatever JSON it was, here a string; its shape is checked separately
  // by decode_signal_payload.
  EXPECT_EQ(sig->payload, "anything");
  EXPECT_TRUE(decode_server_error(data(R"({"code":"busy"})")));

  struct Failure {
    const char* what;
    common::Status status;
    const char* names;
  };
  // Null is not the same as absent: session_ready without "ice_servers" gave an empty list above,
  // but a null there is an error. Nor are values converted, so "yes" is no boolean and a single
  // string is no list of urls.
  const Failure failures[] = {
      {"viewer_name null", status_of(decode_incoming(data(R"({"session_id":"s","viewer_name":null})"))),
       "viewer_name"},
      {"missing session_id", status_of(decode_incoming(data(R"({"viewer_name":"v"})"))), "session_id"},
      {"ice_servers null", status_of(decode_session_ready(data(R"({"session_id":"s","ice_servers":null})"))),
       "ice_servers"},
      {"urls as a string", status_of(decode_ice_server(data(R"({"urls":"stun:a"})"))), "urls"},
      {"polite not boolean", status_of(decode_session_ready(data(R"({"session_id":"s","polite":"yes"})"))), "polite"},
      {"missing device_secret", status_of(decode_registered(data(R"({"device_id":"d"})"))), "device_secret"},
      {"missing payload", status_of(decode_signal_in(data(R"({"session_id":"s"})"))), "payload"},
      {"code wrong type", status_of(decode_server_error(data(R"({"code":5})"))), "code"},
      {"data not an object", status_of(decode_peer_gone(data(R"(["s"])"))), "expected a map"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    ASSERT_FALSE(f.status);
    EXPECT_NE(f.status.error().to_string().find(f.names), std::string::npos) << f.status.error().to_string();
  }
}

// The result has three outcomes: an error for a malformed payload, success holding nothing for one
// to be ignored, and success holding either a description or a candidate. Hence the double
// dereference before std::get.
TEST(SignalPayload, ReadsBothFormsAndRefusesMalformedOnes) {
  // When both keys are present the description wins, and the candidate is not validated: the
  // number 1 would not pass as one.
  auto p = decode_signal_payload(Json::parse(R"({"description":{"sdp":"v=0","type":"answer"},"candidate":1})"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ(std::get<SessionDescription>(**p).type, "answer");

  p = decode_signal_payload(Json::parse(R"({"candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host"}})"));
  ASSERT_TRUE(p && p->has_value());
  const auto& c = std::get<IceCandidateInit>(**p);
  EXPECT_FALSE(c.sdp_mid || c.sdp_mline_index || c.username_fragment);

  // 65535 is the largest index accepted. The rows below with 65536 and -1 must fail and not wrap
  // around to a valid 16-bit value. A null sdpMid is allowed.
  p = decode_signal_payload(Json::parse(R"({"candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":65535,"usernameFragment":"u"}})"));
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ(std::get<IceCandidateInit>(**p).sdp_mline_index, 65535);

  // Ignored: not an object, or neither key.
  EXPECT_FALSE(decode_signal_payload(Json("x"))->has_value());
  EXPECT_FALSE(decode_signal_payload(Json::parse(R"({"other":1})"))->has_value());

  // Within a candidate, "candidate" is required; within a description, "sdp" is. The type is
  // matched with case, so "Answer" is refused.
  const char* bad[] = {
      R"({"candidate":{"candidate":"c","sdpMLineIndex":65536}})",
      R"({"candidate":{"candidate":"c","sdpMLineIndex":-1}})",
      R"({"candidate":{"sdpMid":"0"}})",
      R"({"description":{"sdp":"v=0","type":"Answer"}})",
      R"({"description":{"type":"offer"}})",
  };
  for (const char* b : bad) EXPECT_FALSE(decode_signal_payload(Json::parse(b))) << b;
}

TEST(SignalPayload, WritesSortedKeysAndTheLocalCandidateForm) {
  EXPECT_EQ(encode_signal_payload(SessionDescription{"v=0\r\n", "offer"}).dump(),
            R"({"description":{"sdp":"v=0\r\n","type":"offer"}})");
  // Keys sort by byte value, which puts "sdpMLineIndex" before "sdpMid", as "L" comes before "i".
  // The unset username fragment is written as null, not left out.
  EXPECT_EQ(encode_signal_payload(local_candidate("candidate:1 1 udp 2 10.0.0.1 50000 typ host")).dump(),
            R"({"candidate":{"candidate":"candidate:1 1 udp 2 10.0.0.1 50000 typ host","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}})");
}

TEST(Senders, QueueTheExactWireForm) {
  auto [tx, rx] = common::make_channel<std::string>();
  SignalingSender sender(tx);
  // An empty second field leaves "reason" out of the message; the close below shows it written
  // when set.
  ASSERT_TRUE(send_session_message(sender, "accept", {"s1", ""}));
  ASSERT_TRUE(send_session_message(sender, "close", {"s1", "agent shutting down"}));
  ASSERT_TRUE(send_signal(sender, {"s1", encode_signal_payload(local_candidate("candidate:x"))}));
  EXPECT_EQ(*rx.try_receive(), R"({"type":"accept","data":{"session_id":"s1"}})");
  EXPECT_EQ(*rx.try_receive(), R"({"type":"close","data":{"reason":"agent shutting down","session_id":"s1"}})");
  EXPECT_EQ(*rx.try_receive(),
            R"({"type":"signal","data":{"payload":{"candidate":{"candidate":"candidate:x","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}},"session_id":"s1"}})");

  // Two clones interleaved keep the order of their puts.
  SignalingSender other = sender;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((i % 2 ? other : sender).put(std::to_string(i)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*rx.try_receive(), std::to_string(i));

  // A payload that cannot be encoded is reported and nothing is queued.
  auto bad = send_signal(sender, {"s1", Json("\xff")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "encoding envelope");
  // This count is zero only because the seven earlier messages have all been received by now.
  EXPECT_EQ(rx.queued(), 0u);

  // Closing the receiving end makes both the original sender and its copy fail, each with an error
  // result.
  rx.close();
  auto closed = send_session_message(sender, "reject", {"s1", "busy"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "signaling channel is closed");
  EXPECT_FALSE(send_signal(other, {"s1", Json::object()}));
}

TEST(ServerUrl, ParsesSchemesPortsAndAuthority) {
  auto a = parse_server_url("ws://host:8080/ws");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->tls);
  EXPECT_EQ(a->port, 8080);
  EXPECT_EQ(a->authority, "host:8080");
  EXPECT_EQ(a->target, "/ws");
  // The scheme is matched without regard to case, the user info and fragment are dropped, and a
  // missing path becomes "/" before the query. The default port fills the port field but is not
  // added to the authority.
  a = parse_server_url("WSS://user:pw@example.org?x=1#frag");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->host, "example.org");
  EXPECT_EQ(a->authority, "example.org");
  EXPECT_EQ(a->target, "/?x=1");
  a = parse_server_url("ws://[::1]:9/p");
  ASSERT_TRUE(a);
  // The host loses the brackets of an IPv6 literal while the authority keeps them, as the colon
  // before the port would otherwise be ambiguous.
  EXPECT_EQ(a->host, "::1");
  EXPECT_EQ(a->authority, "[::1]:9");
  EXPECT_EQ(parse_server_url("ws://h")->port, 80);
  // In order: wrong scheme, empty host, port above 65535, port not a number, space in the host, no
  // scheme, unclosed bracket.
  for (const char* bad : {"http://h/ws", "ws:///ws", "ws://h:99999/", "ws://h:x/", "ws://h /", "h:80", "ws://[::1/"})
    EXPECT_FALSE(parse_server_url(bad)) << bad;
}

TEST(Backoff, DoublesToFifteenSecondsAndJittersInHalfOpenRange) {
  std::vector<int64_t> bases;
  // The base doubles up to 8000, and the next step, 16000, is held at 15000, where it stays.
  for (auto b = 500ms; bases.size() < 8; b = next_backoff_base(b)) bases.push_back(b.count());
  EXPECT_EQ(bases, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 15000, 15000, 15000}));
  // The wait is the base times a factor from 0.5 up to but not including 1.5, set by the random
  // number as a fraction of 2^64. Zero gives 0.5 and 250 ms; 2^63 gives 0.5 + 0.5 = 1 and 500 ms.
  EXPECT_EQ(backoff_wait(500ms, 0), 250ms);
  EXPECT_EQ(backoff_wait(500ms, uint64_t{1} << 63), 500ms);
  // The largest random number must stay below 15000 * 1.5 = 22500 ms. Converted straight to a
  // double it would round up to 2^64 and reach that bound. Together with the next check, the
  // result lies strictly between two whole milliseconds, so it needs a finer unit.
  EXPECT_LT(backoff_wait(15000ms, ~uint64_t{0}), 22500ms);
  EXPECT_GT(backoff_wait(15000ms, ~uint64_t{0}), 22499ms);
}

}  // namespace
}  // namespace signaling
