/*
 * Checks the JSON of cursor messages and how PointerForwarder passes pointer updates to a channel.
 * The forwarding tests script a FakeChannel (its state, a failing send, a viewer that does not
 * read), feed on_update, then compare the recorded messages, the counters and the log. The
 * forwarder carries state from one update to the next: the newest image not yet delivered, its
 * sent and skipped counts, and whether a send has failed. The order of updates within a test
 * therefore matters, and the table cases each build a fresh channel and forwarder.
 */
#include <gtest/gtest.h>

#include "session/pointer_forward.h"
#include "session_fakes.h"

namespace {

using namespace session;
using session_test::FakeChannel;
using session_test::lines_with;

// Square image whose hotspot coordinates differ (1 and 2), so swapping hx and hy would show. The
// width tells images apart in the expected JSON.
PointerShape shape(uint32_t w, std::string rgba = "AAAA") { return PointerShape{w, w, 1, 2, std::move(rgba)}; }

// Sets both coordinates and v. Tests that need v false or no position build a PointerUpdate
// directly.
PointerUpdate at(double x, double y, std::optional<PointerShape> s = std::nullopt) {
  PointerUpdate u;
  u.x = x;
  u.y = y;
  u.v = true;
  u.shape = std::move(s);
  return u;
}

// forwarder_ is initialized from channel_, so channel_ must stay declared before it.
class Forwarder : public testing::Test {
 protected:
  test_support::LogCapture log_;
  FakeChannel channel_;
  PointerForwarder forwarder_{channel_.reader(), channel_.state_sender()};
};

TEST(PointerMessage, WireForm) {
  EXPECT_EQ(encode_pointer_message(at(0.5, 0.5), nullptr), R"({"t":"p","x":0.5,"y":0.5,"v":true})");
  auto s = shape(32, "AQID/w==");
  // The image comes in as a separate argument, not from the update. A false v does not drop the
  // position, and a whole number keeps its decimal: 1.0, not 1.
  EXPECT_EQ(encode_pointer_message(PointerUpdate{.x = 0.1234, .y = 1.0}, &s),
            R"({"t":"p","x":0.1234,"y":1.0,"v":false,"shape":{"w":32,"h":32,"hx":1,"hy":2,"rgba":"AQID/w=="}})");
  // Unset coordinates are left out of the message rather than sent as null or 0.
  EXPECT_EQ(encode_pointer_message(PointerUpdate{}, nullptr),
            R"({"t":"p","v":false})");
}

TEST_F(Forwarder, NewestShapeHeldWhileConnectingGoesOutFirst) {
  channel_.state = ChannelState::Connecting;
  EXPECT_TRUE(forwarder_.on_update(at(0.1, 0.1, shape(16))));
  // Takes the place of the 16 pixel image, which is never sent. A skipped update still returns
  // true, so the caller keeps going.
  EXPECT_TRUE(forwarder_.on_update(at(0.2, 0.2, shape(24))));
  channel_.state = ChannelState::Open;
  // Brings no image of its own, so the held 24 pixel one travels with this position; 0.1 and 0.2
  // are not replayed.
  EXPECT_TRUE(forwarder_.on_update(at(0.3, 0.3)));
  EXPECT_TRUE(forwarder_.on_update(at(0.4, 0.4)));

  ASSERT_EQ(channel_.sent.size(), 2u);
  EXPECT_EQ(channel_.sent[0],
            R"({"t":"p","x":0.3,"y":0.3,"v":true,"shape":{"w":24,"h":24,"hx":1,"hy":2,"rgba":"AAAA"}})");
  EXPECT_EQ(channel_.sent[1], R"({"t":"p","x":0.4,"y":0.4,"v":true})");
  EXPECT_EQ(forwarder_.skipped(), 2u);
  EXPECT_EQ(forwarder_.sent(), 2u);
  // The logged byte count is that of the whole message, not of the image alone.
  EXPECT_EQ(lines_with(log_, "cursor shape delivered bytes=" + std::to_string(channel_.sent[0].size())).size(), 1u);
}

TEST_F(Forwarder, EachNewShapeIsSentOnce) {
  forwarder_.on_update(at(0.1, 0.1, shape(16)));
  forwarder_.on_update(at(0.1, 0.1));
  // An image without a position is still sent at once.
  forwarder_.on_update(PointerUpdate{.shape = shape(8)});
  forwarder_.on_update(PointerUpdate{});
  ASSERT_EQ(channel_.sent.size(), 4u);
  EXPECT_NE(channel_.sent[0].find("\"shape\""), std::string::npos);
  EXPECT_EQ(channel_.sent[1].find("\"shape\""), std::string::npos);
  EXPECT_EQ(channel_.sent[2], R"({"t":"p","v":false,"shape":{"w":8,"h":8,"hx":1,"hy":2,"rgba":"AAAA"}})");
  EXPECT_EQ(channel_.sent[3], R"({"t":"p","v":false})");
}

// Five states with two updates each make ten: the two in Open are sent, the other eight skipped.
// The one log line names the first state met, NotSetUp, and passing through Open does not arm it
// again.
TEST_F(Forwarder, NotOpenIsLoggedOncePerSession) {
  for (auto state : {ChannelState::NotSetUp, ChannelState::Connecting, ChannelState::Open, ChannelState::Closing,
                     ChannelState::Closed}) {
    channel_.state = state;
    forwarder_.on_update(at(0.5, 0.5));
    forwarder_.on_update(at(0.5, 0.5));
  }
  EXPECT_EQ(forwarder_.sent(), 2u);
  EXPECT_EQ(forwarder_.skipped(), 8u);
  auto held = lines_with(log_, "control channel not open yet; cursor update held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("DEBUG velkarion_connect_agent::session: control channel not open yet; cursor update "
                         "held state=NotSetUp"),
            std::string::npos);
}

TEST_F(Forwarder, AFailedSendEndsForwarding) {
  forwarder_.on_update(at(0.1, 0.1));
  forwarder_.on_update(at(0.2, 0.2));
  channel_.fail = true;
  // The failure is final: the next update is refused too although the channel works again by then.
  // Neither counts as sent or skipped, hence sent=2 skipped=0 in the closing line.
  EXPECT_FALSE(forwarder_.on_update(at(0.3, 0.3)));
  channel_.fail = false;
  EXPECT_FALSE(forwarder_.on_update(at(0.4, 0.4)));  // nothing is retried
  forwarder_.finish();
  // A second finish must not log the closing line again.
  forwarder_.finish();
  EXPECT_EQ(channel_.sent.size(), 2u);
  EXPECT_EQ(lines_with(log_, " WARN velkarion_connect_agent::session: cursor send failed; stopping pointer updates "
                             "err=channel closed sent=2")
                .size(),
            1u);
  EXPECT_EQ(lines_with(log_, "DEBUG velkarion_connect_agent::session: cursor forwarder finished sent=2 skipped=0")
                .size(),
            1u);
}

TEST(ForwarderLimit, OversizedShapeIsLeftOutAndLoggedOnce) {
  test_support::LogCapture log;
  FakeChannel channel;
  // The third argument caps the length of one message. The 300 characters of image data alone
  // exceed 200, while a position without an image fits easily.
  PointerForwarder forwarder(channel.reader(), channel.state_sender(), 200);
  const std::string big(300, 'A');

  EXPECT_TRUE(forwarder.on_update(at(0.5, 0.5, shape(64, big))));
  EXPECT_TRUE(forwarder.on_update(at(0.6, 0.6)));  // the oversized image is not tried again
  // One more character makes this a different image, so it is judged afresh and left out as well,
  // but without a second warning.
  EXPECT_TRUE(forwarder.on_update(at(0.7, 0.7, shape(64, big + "B"))));
  EXPECT_TRUE(forwarder.on_update(at(0.8, 0.8, shape(8))));  // a small image gets through

  ASSERT_EQ(channel.sent.size(), 4u);
  EXPECT_EQ(channel.sent[0], R"({"t":"p","x":0.5,"y":0.5,"v":true})");
  EXPECT_EQ(channel.sent[1], R"({"t":"p","x":0.6,"y":0.6,"v":true})");
  EXPECT_EQ(channel.sent[2], R"({"t":"p","x":0.7,"y":0.7,"v":true})");
  EXPECT_NE(channel.sent[3].find(R"("shape":{"w":8)"), std::string::npos);
  for (const auto& m : channel.sent) EXPECT_LE(m.size(), 200u);
  auto warned = lines_with(log, "cursor image too large for one message; sending the position without it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("max=200"), std::string::npos);
  EXPECT_EQ(forwarder.sent(), 4u);
}

// While the viewer does not read, updates collapse in the pointer's slot into the newest position and
// the newest image not yet delivered; both go out in one message once it reads.
TEST(ForwarderToAViewerThatDoesNotRead, KeepsOnlyWhatIsCurrent) {
  // One scripted action: either an update for the forwarder or one read by the viewer.
  struct Step {
    std::optional<PointerUpdate> update;  // else the viewer reads
    std::optional<bool> goes;             // whether values go at once, set before the step
  };
  auto update = [](PointerUpdate u, std::optional<bool> goes = std::nullopt) { return Step{std::move(u), goes}; };
  const Step read{std::nullopt, std::nullopt};
  // These heads lack the closing brace so that a shape can be appended; a case without an image
  // adds "}" itself.
  const std::string p1 = R"({"t":"p","x":0.1,"y":0.1,"v":true)";
  const std::string p2 = R"({"t":"p","x":0.2,"y":0.2,"v":true)";
  const std::string p3 = R"({"t":"p","x":0.3,"y":0.3,"v":true)";
  // Appends the shape and closes both objects, in the field order the encoder writes.
  auto with = [](const std::string& head, uint32_t w) {
    return head + R"(,"shape":{"w":)" + std::to_string(w) + R"(,"h":)" + std::to_string(w) +
           R"(,"hx":1,"hy":2,"rgba":"AAAA"}})";
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> sent;
  };
  // In the third case the image arrives with 0.1, waits while 0.2 replaces that position, and the
  // read delivers 0.2 with the image. The 0.3 that follows goes at once and without it, as it has
  // been delivered by then.
  const std::vector<Case> cases = {
      {"the latest position is kept", {update(at(0.1, 0.1), false), update(at(0.2, 0.2)), update(at(0.3, 0.3)), read},
       {p3 + "}"}},
      {"nothing goes while the viewer does not read", {update(at(0.1, 0.1, shape(16)), false), update(at(0.2, 0.2))}, {}},
      {"an image waits until a message carrying it went and goes with the next position",
       {update(at(0.1, 0.1, shape(16)), false), update(at(0.2, 0.2)), read, update(at(0.3, 0.3))},
       {with(p2, 16), p3 + "}"}},
      {"a newer image replaces one not delivered yet",
       {update(at(0.1, 0.1, shape(16)), false), update(at(0.2, 0.2, shape(24))), update(at(0.3, 0.3)), read},
       {with(p3, 24)}},
      {"an image delivered before is not sent again",
       {update(at(0.1, 0.1, shape(16))), update(at(0.2, 0.2), false), read}, {with(p1, 16), p2 + "}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel channel;
    PointerForwarder forwarder(channel.reader(), channel.state_sender());
    for (const auto& step : c.steps) {
      // Has to precede the update, since it decides whether that very update goes or waits. Unset
      // leaves the channel as it was.
      if (step.goes) channel.went = *step.goes;
      // Waiting for a slow viewer is not a failure, so on_update must return true here too.
      if (step.update) EXPECT_TRUE(forwarder.on_update(*step.update));
      else channel.read();
    }
    EXPECT_EQ(channel.sent, c.sent);
  }
}

}  // namespace
