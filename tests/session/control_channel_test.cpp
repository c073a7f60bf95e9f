/*
 * Tests how control channel messages turn into capture commands, quality settings, unattended
 * requests and injected input. The fixture builds a ControlContext whose callbacks write into its
 * own members, and handle() runs one message to its end. The tests then compare three traces: the
 * commands drained from rx_, what the recording injector noted, and the captured log lines. Log
 * counts add up over a test, while drain empties the receiver, so the order of the steps within a
 * test matters.
 */
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "session/control_channel.h"
#include "session_fakes.h"

namespace {

using namespace session;
using session_test::drain;
using session_test::lines_with;
namespace asio = boost::asio;

// What the injectors a test created were asked to do.
struct InjectorLog {
  std::vector<capture::CaptureRegion> created;
  std::vector<input::Control> injected;
  int releases = 0;
};

// Stands in for a real input backend by noting calls in a log shared with the fixture. The
// injector itself is handed over as a unique_ptr, so the test reads the shared log instead of the
// object.
class RecordingInjector final : public input::InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectorLog> log) : log_(std::move(log)) {}
  void inject(input::Control control) override { log_->injected.push_back(std::move(control)); }
  void release_held_input() override { ++log_->releases; }
  // Region updates to an existing injector leave no trace in the log, so these tests cannot check
  // them.
  void set_capture_region(capture::CaptureRegion) override {}

 private:
  std::shared_ptr<InjectorLog> log_;
};

class Control : public testing::Test {
 protected:
  Control() {
    auto [tx, rx] = make_capture_commands();
    rx_ = std::move(rx);
    context_.injector = slot_;
    context_.commands = tx;
    // Read through a callback at the time of the call, so a test can change or clear region_
    // between messages.
    context_.capture_region = [this] { return region_; };
    context_.manual_quality = manual_;
    context_.queue_unattended = [this](std::optional<std::string> pw, std::size_t) { ua_calls_.push_back(std::move(pw)); };
    // Records the region of each creation, which lets tests check both when an injector is made
    // and that it is made once.
    context_.new_injector = [this](capture::CaptureRegion r) {
      injectors_->created.push_back(r);
      return std::make_unique<RecordingInjector>(injectors_);
    };
  }

  // Each message gets a fresh io_context, and run() returns when the coroutine has left it no more
  // work. The assertions that follow can therefore look at the results without waiting.
  void handle(std::string bytes) {
    asio::io_context io;
    asio::co_spawn(io, handle_control_message(context_, std::move(bytes)), asio::detached);
    io.run();
  }

  test_support::LogCapture log_;
  std::shared_ptr<InjectorSlot> slot_ = std::make_shared<InjectorSlot>();
  std::shared_ptr<ManualQuality> manual_ = std::make_shared<ManualQuality>();
  std::shared_ptr<InjectorLog> injectors_ = std::make_shared<InjectorLog>();
  std::optional<capture::CaptureRegion> region_ = capture::CaptureRegion{0, 0, 1920, 1080};
  std::vector<std::optional<std::string>> ua_calls_;
  CaptureCommandReceiver rx_;
  // Declared last, so it is destroyed first: its callbacks capture this and use the members above.
  ControlContext context_;
};

TEST_F(Control, OpenRequestsOneKeyframe) {
  auto [tx, rx] = make_capture_commands();
  on_control_open(tx);
  EXPECT_EQ(drain(rx), std::vector<CaptureCommand>{ForceKeyframe{}});
  EXPECT_EQ(lines_with(log_, " INFO velkarion_connect_agent::session: control channel open").size(), 1u);
}

TEST_F(Control, InvalidUtf8OnlyWarns) {
  // The byte 0xFF never occurs in UTF-8. The rest is a complete mouse move, so only the encoding
  // can be the reason that no injector is created.
  handle("{\"t\":\"m\",\"x\":0.5,\"y\":0.5,\"\xff\":1}");
  EXPECT_TRUE(injectors_->created.empty());
  EXPECT_EQ(lines_with(log_, " WARN velkarion_connect_agent::session: control message was not valid UTF-8").size(),
            1u);
  EXPECT_TRUE(lines_with(log_, "undecodable").empty());
}

TEST_F(Control, SwitchDisplayRequests) {
  handle(R"({"t":"s","i":1})");
  EXPECT_EQ(drain(rx_), (std::vector<CaptureCommand>{SwitchDisplay{1}}));
  // The largest 32-bit unsigned index is accepted; one more, 4294967296, is among the refused
  // values below.
  handle(R"({"t":"s","i":4294967295})");
  EXPECT_EQ(drain(rx_), (std::vector<CaptureCommand>{SwitchDisplay{4294967295u}}));
  EXPECT_EQ(lines_with(log_, "viewer asked for another display display_index=1").size(), 1u);

  // Out of range, negative, fractional, exponent form, string, missing and null: the index must be
  // written as a plain integer, so even 1e0 is refused although it equals 1.
  for (const char* bad : {R"({"t":"s","i":4294967296})", R"({"t":"s","i":-1})", R"({"t":"s","i":1.5})",
                          R"({"t":"s","i":1e0})", R"({"t":"s","i":"1"})", R"({"t":"s"})",
                          R"({"t":"s","i":null})"}) {
    handle(bad);
    EXPECT_TRUE(drain(rx_).empty()) << bad;
    EXPECT_EQ(lines_with(log_, std::string("undecodable control message text=") + bad).size(), 1u) << bad;
  }
  EXPECT_TRUE(injectors_->created.empty());  // a bad request is never tried as input
}

TEST_F(Control, QualityRequests) {
  // One accepted mode: the tier left in the shared setting, the commands sent, and the tier as
  // logged. "auto" stores nullopt and sends no command, whereas "high" sends one that switches
  // downscaling off.
  struct Row {
    const char* text;
    std::optional<ResolutionTier> stored;
    std::vector<CaptureCommand> commands;
    const char* logged;
  };
  const Row rows[] = {
      {R"({"t":"q","mode":"high"})", ResolutionTier::Full, {SetDownscale{false, 0}}, "tier=Some(Full)"},
      {R"({"t":"q","mode":"medium"})", ResolutionTier::Medium, {SetDownscale{true, 1280}}, "tier=Some(Medium)"},
      {R"({"t":"q","mode":"low"})", ResolutionTier::Low, {SetDownscale{true, 854}}, "tier=Some(Low)"},
      {R"({"t":"q","mode":"auto"})", std::nullopt, {}, "tier=None"},
  };
  for (const auto& row : rows) {
    *manual_->lock() = ResolutionTier::Medium;
    handle(row.text);
    EXPECT_EQ(*manual_->lock(), row.stored) << row.text;
    EXPECT_EQ(drain(rx_), row.commands) << row.text;
    EXPECT_EQ(lines_with(log_, std::string("technician set a manual quality level ") + row.logged).size(), 1u);
  }
  for (const char* bad : {R"({"t":"q","mode":"HIGH"})", R"({"t":"q","mode":1})", R"({"t":"q"})"}) {
    *manual_->lock() = ResolutionTier::Medium;
    handle(bad);
    EXPECT_EQ(*manual_->lock(), ResolutionTier::Medium) << bad;
    EXPECT_TRUE(drain(rx_).empty()) << bad;
  }
}

TEST_F(Control, PoisonedManualQualityStillSendsTheDownscale) {
  // With the setting poisoned the tier is not stored, but the capture side must still be told to
  // scale down to 854.
  manual_->mark_poisoned();
  handle(R"({"t":"q","mode":"low"})");
  EXPECT_EQ(*manual_->lock(), std::nullopt);
  EXPECT_EQ(drain(rx_), (std::vector<CaptureCommand>{SetDownscale{true, 854}}));
}

TEST_F(Control, UnattendedRequests) {
  // When disabling, the password is ignored even with a wrong type, and nullopt is queued. When
  // enabling, a string is passed on as it is, including an empty one.
  handle(R"({"t":"ua","enable":false,"password":42})");
  handle(R"({"t":"ua","enable":false})");
  handle(R"({"t":"ua","enable":true,"password":"correct horse"})");
  handle(R"({"t":"ua","enable":true,"password":""})");
  EXPECT_EQ(ua_calls_, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "correct horse", ""}));

  // Enabling needs a string password, and enable itself must be a boolean. The count stays at the
  // four calls accepted above.
  for (const char* bad : {R"({"t":"ua","enable":true})", R"({"t":"ua","enable":"true","password":"pw-123456"})",
                          R"({"t":"ua","enable":true,"password":["pw-123456"]})", R"({"t":"ua"})"}) {
    handle(bad);
    EXPECT_EQ(ua_calls_.size(), 4u) << bad;
  }
  // Undecodable "ua" messages are logged by kind and length only.
  auto logged = lines_with(log_, "undecodable control message");
  ASSERT_EQ(logged.size(), 4u);
  // The first refused text, {"t":"ua","enable":true}, is 24 bytes long.
  EXPECT_NE(logged[0].find("undecodable control message type=ua bytes=24"), std::string::npos) << logged[0];
  // Two of the refused messages carried this password, and it must not show up in any captured
  // line.
  EXPECT_TRUE(lines_with(log_, "pw-123456").empty());
}

TEST_F(Control, OtherTagsAndValuesGoToTheInputPathAndFailThere) {
  // Unknown tags, values that are not tagged objects, and mouse moves with a missing or repeated
  // member. None may create an injector, although a region is known here.
  for (const char* text : {R"({"t":"x","a":1})", R"([1,2])", R"({})", R"({"t":5})", R"("m")",
                           R"({"t":"m","x":0.5})", R"({"t":"m","x":0.1,"x":0.2,"y":0})"}) {
    handle(text);
    SCOPED_TRACE(text);
    EXPECT_TRUE(injectors_->created.empty());
  }
  EXPECT_EQ(lines_with(log_, R"(undecodable control message text={"t":"x","a":1})").size(), 1u);
  EXPECT_EQ(lines_with(log_, "undecodable control message text=[1,2]").size(), 1u);
  // A repeated member is refused by the parser; the text is not logged (it might be a cut "ua").
  EXPECT_EQ(lines_with(log_, "undecodable control message type=not JSON bytes=31").size(), 1u);
  // One line for each of the seven texts, so none is dropped silently or reported twice.
  EXPECT_EQ(lines_with(log_, "undecodable control message").size(), 7u);
  EXPECT_TRUE(drain(rx_).empty());
}

TEST_F(Control, InputCreatesTheInjectorOnceARegionIsKnown) {
  // Without a region no injector can be made, so both moves are dropped with a warning each and
  // are not kept for later.
  region_.reset();
  handle(R"({"t":"m","x":0.1,"y":0.2})");
  handle(R"({"t":"m","x":0.1,"y":0.2})");
  EXPECT_TRUE(injectors_->created.empty());
  EXPECT_EQ(lines_with(log_, " WARN velkarion_connect_agent::session: no capture region yet; dropping input").size(),
            2u);

  // A negative left edge must reach the new injector unchanged.
  region_ = capture::CaptureRegion{-1920, 0, 1920, 1080};
  handle(R"({"t":"d","x":0.5,"y":0.5,"b":0})");
  region_ = capture::CaptureRegion{0, 0, 800, 600};  // a later region does not make another injector
  handle(R"({"t":"k","c":"KeyA","d":1,"mod":{"shift":true},"mod_":{"ctrl":true}})");
  handle(R"({"t":"w","x":0.5,"y":0.5,"dx":0,"dy":3})");

  EXPECT_EQ(injectors_->created, (std::vector<capture::CaptureRegion>{{-1920, 0, 1920, 1080}}));
  ASSERT_EQ(injectors_->injected.size(), 3u);
  // The button comes first in the record, then the position; the wheel record below likewise puts
  // dx and dy ahead of x and y.
  EXPECT_EQ(injectors_->injected[0], input::Control(input::MouseDown{0, 0.5, 0.5}));
  // The viewer's "mod" arrives as the key record's modifiers, replacing any "mod_".
  EXPECT_EQ(injectors_->injected[1],
            input::Control(input::Key{"KeyA", 1, input::Modifiers{true, false, false, false}}));
  EXPECT_EQ(injectors_->injected[2], input::Control(input::Wheel{0, 3, 0.5, 0.5}));
  EXPECT_EQ(lines_with(log_, " INFO velkarion_connect_agent::session: input injector ready region=CaptureRegion { "
                             "left: -1920, top: 0, width: 1920, height: 1080 }")
                .size(),
            1u);
  // Three and not five: the two moves dropped earlier never reached the point of being applied.
  EXPECT_EQ(lines_with(log_, "TRACE velkarion_connect_agent::session: applying input control=").size(), 3u);
}

TEST_F(Control, PoisonedSlotDropsInput) {
  // The region is known here, so the poisoned slot alone stops the input, before any injector is
  // created.
  slot_->mark_poisoned();
  handle(R"({"t":"m","x":0.1,"y":0.2})");
  EXPECT_TRUE(injectors_->created.empty());
  EXPECT_EQ(lines_with(log_, " WARN velkarion_connect_agent::session: injector mutex poisoned; dropping input").size(),
            1u);
}

TEST_F(Control, CloseReleasesHeldInput) {
  const std::string closed = " INFO velkarion_connect_agent::session: control channel closed; released all held input";
  // Closing before any input arrived must work with an empty slot and still logs its message.
  on_control_close(*slot_);  // no injector yet
  EXPECT_EQ(lines_with(log_, closed).size(), 1u);

  handle(R"({"t":"d","x":0.5,"y":0.5,"b":0})");
  on_control_close(*slot_);
  EXPECT_EQ(injectors_->releases, 1);
  EXPECT_TRUE(slot_->lock()->has_value());  // the injector stays for the rest of the session

  // A poisoned slot is not asked to release again, so the count stays at one, while the closing
  // message is logged a third time.
  slot_->mark_poisoned();
  on_control_close(*slot_);
  EXPECT_EQ(injectors_->releases, 1);
  EXPECT_EQ(lines_with(log_, closed).size(), 3u);
}

}  // namespace
