// The capture loop against a scripted pipeline (commands between frames, frames and pointer updates
// out, the watches, every way it ends), the thread that runs it, and the region follower.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "capture/fake_duplication.h"
#include "encoder/fake_transform.h"
#include "platform/pipeline.h"
#include "session/capture_thread.h"
#include "session_fakes.h"
#include "support/log_capture.h"

namespace {

using namespace session;
using capture::CaptureRegion;
using capture::DisplayInfo;
using encoder::EncodedFrame;
using test_support::LogCapture;

// What the scripted pipeline did, kept after the loop has released it.
struct Record {
  std::vector<std::string> calls;  // the operations that change or read something worth checking
  std::vector<DisplayInfo> displays{{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 0}, {"\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, 1}};
  std::uint32_t index = 0;
  CaptureRegion region{0, 0, 1920, 1080};
  std::deque<common::Result<std::vector<EncodedFrame>>> frames;  // an empty script gives no frames
  std::deque<cursor::PointerUpdate> pointer;                     // taken one per frame step
  std::function<void(int step)> on_next_frame;                   // runs inside the n-th next_frame (from 1)
  int next_frames = 0;
  std::deque<std::chrono::nanoseconds> waits;  // what frame_wait answers, one per step; then the limit
  bool fail_bitrate = false;
  bool fail_downscale = false;
  bool fail_displays = false;
  bool released = false;
  std::string thread_name;
};

class ScriptedPipeline final : public CapturePipeline {
 public:
  explicit ScriptedPipeline(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  ~ScriptedPipeline() override { r_->released = true; }

  CaptureRegion capture_region() const override { return r_->region; }
  common::Result<std::vector<EncodedFrame>> next_frame(std::chrono::nanoseconds wait) override {
    r_->calls.push_back("next_frame " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    ++r_->next_frames;
    if (r_->on_next_frame) r_->on_next_frame(r_->next_frames);
    if (r_->frames.empty()) return std::vector<EncodedFrame>{};
    auto f = std::move(r_->frames.front());
    r_->frames.pop_front();
    return f;
  }
  std::chrono::nanoseconds frame_wait(std::chrono::nanoseconds limit) const override {
    if (r_->waits.empty()) return limit;
    auto w = r_->waits.front();
    r_->waits.pop_front();
    return w;
  }
  std::optional<cursor::PointerUpdate> take_pointer_update() override {
    if (r_->pointer.empty()) return std::nullopt;
    auto u = std::move(r_->pointer.front());
    r_->pointer.pop_front();
    return u;
  }
  void request_keyframe() override { r_->calls.push_back("keyframe"); }
  common::Status set_bitrate(std::uint32_t b) override {
    r_->calls.push_back("bitrate " + std::to_string(b));
    if (r_->fail_bitrate) return common::make_error("the encoder refused the bitrate");
    return common::ok();
  }
  common::Status set_downscale(bool enabled, std::uint32_t max) override {
    r_->calls.push_back(fmt::format("downscale {} {}", enabled, max));
    if (r_->fail_downscale) return common::make_error("no video processor for that size");
    return common::ok();
  }
  common::Result<std::vector<DisplayInfo>> displays() const override {
    r_->calls.push_back("displays");
    if (r_->fail_displays) return common::make_error("no adapters");
    return r_->displays;
  }
  std::uint32_t display_index() const override { return r_->index; }
  common::Status switch_display(std::uint32_t index) override {
    r_->calls.push_back("switch " + std::to_string(index));
    if (index >= r_->displays.size())
      return common::make_error("display {} does not exist; this machine has {}", index, r_->displays.size());
    r_->index = index;
    const auto& d = r_->displays[index];
    r_->region = CaptureRegion{d.left, d.top, d.width, d.height};
    return common::ok();
  }

 private:
  std::shared_ptr<Record> r_;
};

EncodedFrame frame(std::uint8_t tag) { return EncodedFrame{{0, 0, 0, 1, tag}, {}, false}; }

// A session's worth of channels and watches around one scripted pipeline; the test keeps the far ends.
struct Rig {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  CaptureCommandSender commands;
  common::Receiver<EncodedFrame> frames;
  common::Receiver<cursor::PointerUpdate> pointer;
  CaptureRegionReader region;
  DisplayListReader display_list;
  CaptureThreadEnds ends;
  std::vector<std::string> opened;

  Rig() {
    auto [ctx, crx] = make_capture_commands();
    auto [ftx, frx] = common::make_channel<EncodedFrame>();
    auto [ptx, prx] = common::make_channel<cursor::PointerUpdate>();
    auto [rtx, rrx] = common::make_watch<std::optional<CaptureRegion>>(std::nullopt);
    auto [dtx, drx] = common::make_watch<std::optional<DisplayList>>(std::nullopt);
    commands = std::move(ctx);
    frames = std::move(frx);
    pointer = std::move(prx);
    region = std::move(rrx);
    display_list = std::move(drx);
    ends = CaptureThreadEnds{std::move(ftx), std::move(crx), std::move(rtx), std::move(dtx), std::move(ptx)};
  }

  PipelineFactory factory() {
    return [this](std::uint32_t index, std::chrono::steady_clock::time_point, bool enabled, std::uint32_t max)
               -> common::Result<std::unique_ptr<CapturePipeline>> {
      opened.push_back(fmt::format("open {} {} {}", index, enabled, max));
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      record->thread_name = name;
      return std::unique_ptr<CapturePipeline>(std::make_unique<ScriptedPipeline>(record));
    };
  }

  void queue(std::initializer_list<CaptureCommand> list) {
    for (const auto& c : list) commands.send(c);
  }
  // Runs the loop on this thread; the script must make it end.
  void run() { capture_loop(factory(), std::move(ends)); }

  // The calls made after the pipeline was opened and first published.
  std::vector<std::string> calls_after_open() const {
    auto c = record->calls;
    EXPECT_FALSE(c.empty());
    EXPECT_EQ(c.front(), "displays");  // the publication right after opening
    return {c.begin() + 1, c.end()};
  }
  int count(const std::string& call) const {
    return static_cast<int>(std::count(record->calls.begin(), record->calls.end(), call));
  }
};

using Calls = std::vector<std::string>;

// ---- The command table: each command sent is carried out before the next frame is asked for ----

struct CommandCase {
  const char* name;
  std::vector<CaptureCommand> commands;  // one sent inside each frame step, then Stop
  Calls calls;                           // after the first publication, leaving the frame steps out
};

TEST(CaptureLoop, EachCommandIsCarriedOutBeforeTheNextFrame) {
  const CommandCase cases[] = {
      {"keyframe", {ForceKeyframe{}}, {"keyframe"}},
      {"bitrate", {SetBitrate{2'500'000}}, {"bitrate 2500000"}},
      {"downscale off while off does nothing, whatever the limit",
       {SetDownscale{false, 0}, SetDownscale{false, 854}},
       {}},
      {"the same downscale twice rebuilds once; a new limit and off again rebuild",
       {SetDownscale{true, 1280}, SetDownscale{true, 1280}, SetDownscale{true, 854}, SetDownscale{false, 854},
        SetDownscale{false, 0}},
       {"downscale true 1280", "downscale true 854", "downscale false 854"}},
      {"a switch republishes, then asks for a keyframe",
       {SwitchDisplay{1}},
       {"switch 1", "displays", "keyframe"}},
      {"a switch to the captured display still republishes and asks for a keyframe",
       {SwitchDisplay{0}},
       {"switch 0", "displays", "keyframe"}},
      {"a failed switch publishes nothing and asks for no keyframe; later commands go on",
       {SwitchDisplay{5}, ForceKeyframe{}},
       {"switch 5", "keyframe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    // The commands are state (only the newest of a kind waits), so each goes in a frame step of its own.
    rig.record->on_next_frame = [&rig, &c](int step) {
      const auto at = static_cast<std::size_t>(step - 1);
      rig.commands.send(at < c.commands.size() ? c.commands[at] : CaptureCommand(Stop{}));
    };
    rig.run();
    EXPECT_EQ(rig.opened, Calls{"open 0 false 0"});
    Calls applied;
    for (const auto& call : rig.calls_after_open())
      if (call.rfind("next_frame", 0) != 0) applied.push_back(call);
    EXPECT_EQ(applied, c.calls);
    EXPECT_TRUE(rig.record->released);
    EXPECT_EQ(log.with_message("capture loop stopping").size(), 1u);
    EXPECT_TRUE(log.with_message("capture loop stopped").empty());
  }
}

TEST(CaptureLoop, ASwitchPublishesTheNewRegionAndListBeforeItsKeyframe) {
  LogCapture log;
  Rig rig;
  rig.queue({SwitchDisplay{1}});
  rig.commands.reset();
  rig.run();
  EXPECT_EQ(rig.region.take(), (CaptureRegion{1920, 0, 1280, 1024}));
  auto list = rig.display_list.take();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->active, 1u);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].label, "Display 2 \u2014 1280\u00d71024");
}

TEST(CaptureLoop, EachFrameStepWaitsWhatThePipelineAsksWithinTheLimit) {
  Rig rig;
  // A pipeline holding a change it still has to encode asks for shorter waits.
  rig.record->waits = {std::chrono::milliseconds(4), std::chrono::milliseconds(1)};
  rig.record->on_next_frame = [&](int step) {
    if (step == 3) rig.queue({Stop{}});
  };
  rig.run();
  EXPECT_EQ(rig.calls_after_open(), (Calls{"next_frame 4", "next_frame 1", "next_frame 15"}));
}

TEST(CaptureLoop, AFailedSwitchWarnsWithBothIndicesAndKeepsTheDisplay) {
  LogCapture log;
  Rig rig;
  rig.queue({SwitchDisplay{5}});
  rig.commands.reset();
  rig.run();
  auto warns = log.with_message("could not switch displays; staying where we are");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, common::logging::Level::Warn);
  EXPECT_EQ(warns[0].field("requested"), "5");
  EXPECT_EQ(warns[0].field("active"), "0");
  EXPECT_EQ(warns[0].field("err"), "display 5 does not exist; this machine has 2");
  EXPECT_EQ(rig.display_list.take()->active, 0u);
}

TEST(CaptureLoop, StopGoesBeforeTheCommandsWaitingAheadOfIt) {
  LogCapture log;
  Rig rig;
  // The first frame step queues a switch and a stop behind it: the session's end waits for neither
  // the switch nor a second frame.
  rig.record->on_next_frame = [&](int step) {
    if (step == 1) rig.queue({SwitchDisplay{1}, Stop{}});
  };
  rig.run();
  EXPECT_EQ(rig.calls_after_open(), (Calls{"next_frame 15"}));
  EXPECT_EQ(log.with_message("capture loop stopping").size(), 1u);
}

TEST(CaptureLoop, FailingPipelineOperationsEndTheLoopWithTheirError) {
  struct Case {
    const char* name;
    std::function<void(Record&)> arrange;
    std::vector<CaptureCommand> commands;
    std::string err;
  };
  const Case cases[] = {
      {"bitrate", [](Record& r) { r.fail_bitrate = true; }, {SetBitrate{1}, ForceKeyframe{}},
       "the encoder refused the bitrate"},
      {"downscale", [](Record& r) { r.fail_downscale = true; }, {SetDownscale{true, 854}, ForceKeyframe{}},
       "no video processor for that size"},
      {"next_frame", [](Record& r) { r.frames.push_back(common::make_error("AcquireNextFrame failed")); }, {},
       "AcquireNextFrame failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    c.arrange(*rig.record);
    for (const auto& command : c.commands) rig.commands.send(command);
    rig.run();  // no Stop: only the failure can end it
    EXPECT_EQ(rig.count("keyframe"), 0);  // nothing after the failing command
    EXPECT_TRUE(rig.record->released);
    auto errors = log.with_message("capture loop stopped");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, common::logging::Level::Error);
    EXPECT_EQ(errors[0].field("err"), c.err);
    // Every consumer learns the end.
    EXPECT_TRUE(rig.frames.is_finished());
    EXPECT_TRUE(rig.pointer.is_finished());
    EXPECT_FALSE(rig.region.writer_alive());
    EXPECT_FALSE(rig.display_list.writer_alive());
  }
}

TEST(CaptureLoop, APipelineThatCannotOpenEndsTheThreadWithContext) {
  LogCapture log;
  Rig rig;
  auto failing = [&](std::uint32_t, std::chrono::steady_clock::time_point, bool, std::uint32_t)
      -> common::Result<std::unique_ptr<CapturePipeline>> { return common::make_error("DuplicateOutput failed"); };
  capture_loop(failing, std::move(rig.ends));
  auto errors = log.with_message("capture loop stopped");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field("err").rfind("starting the Windows video pipeline", 0), 0u) << errors[0].field("err");
  EXPECT_NE(errors[0].field("err").find("DuplicateOutput failed"), std::string::npos);
  EXPECT_FALSE(rig.region.writer_alive());
  EXPECT_FALSE(rig.region.value().has_value());
  EXPECT_TRUE(rig.frames.is_finished());
  EXPECT_FALSE(rig.commands.is_open());
}

// ---- Frames, pointer updates and the watches ----

TEST(CaptureLoop, FramesAndPointerUpdatesLeaveInOrderAndTheRegionIsRepublishedOnChange) {
  LogCapture log;
  Rig rig;
  rig.record->frames = {std::vector<EncodedFrame>{frame(1), frame(2)}, std::vector<EncodedFrame>{},
                        std::vector<EncodedFrame>{frame(3)}};
  rig.record->pointer = {cursor::PointerUpdate{.x = 0.5, .y = 0.25, .v = true}};
  rig.record->on_next_frame = [&](int step) {
    if (step == 2) rig.record->region = CaptureRegion{0, 0, 1280, 720};  // a resolution change
    if (step == 4) rig.queue({Stop{}});
  };
  rig.run();
  std::vector<std::uint8_t> tags;
  while (auto f = rig.frames.try_receive()) tags.push_back(f->data.back());
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 2, 3}));
  auto update = rig.pointer.try_receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->x, 0.5);
  EXPECT_FALSE(rig.pointer.try_receive());
  // Published at open and once after the step that saw the change, not after every step.
  EXPECT_EQ(rig.count("displays"), 2);
  EXPECT_EQ(rig.region.take(), (CaptureRegion{0, 0, 1280, 720}));
  EXPECT_EQ(rig.count("next_frame 15"), 4);
}

TEST(CaptureLoop, WithoutARegionReaderEveryFrameStepPublishes) {
  LogCapture log;
  Rig rig;
  rig.region.reset();
  rig.record->on_next_frame = [&](int step) {
    if (step == 3) rig.queue({Stop{}});
  };
  rig.run();
  EXPECT_EQ(rig.count("displays"), 4);  // at open, then after each of the three steps
}

TEST(CaptureLoop, FailedEnumerationWarnsButTheRegionIsStillPublished) {
  LogCapture log;
  Rig rig;
  rig.record->fail_displays = true;
  rig.queue({Stop{}});
  rig.run();
  EXPECT_EQ(log.with_message("could not enumerate displays").size(), 1u);
  EXPECT_EQ(rig.region.take(), (CaptureRegion{0, 0, 1920, 1080}));
  EXPECT_FALSE(rig.display_list.take().has_value());
}

TEST(CaptureLoop, AGoneFrameConsumerEndsTheLoopAtTheNextStepWithFrames) {
  LogCapture log;
  Rig rig;
  rig.frames.close();
  rig.record->frames = {std::vector<EncodedFrame>{}, std::vector<EncodedFrame>{frame(1), frame(2)}};
  rig.run();  // the command sender stays: only the consumer's end can stop it
  EXPECT_EQ(rig.count("next_frame 15"), 2);  // the step without frames did not notice
  EXPECT_EQ(log.with_message("frame receiver dropped; capture loop stopping").size(), 1u);
  EXPECT_TRUE(log.with_message("capture loop stopped").empty());
  EXPECT_TRUE(rig.record->released);
  EXPECT_FALSE(rig.display_list.writer_alive());
}

TEST(CaptureLoop, AGonePointerConsumerEndsTheLoopWithoutSendingTheFrames) {
  LogCapture log;
  Rig rig;
  rig.pointer.close();
  rig.record->frames = {std::vector<EncodedFrame>{frame(1)}};
  rig.record->pointer = {cursor::PointerUpdate{.v = false}};
  rig.run();
  EXPECT_EQ(log.with_message("pointer receiver dropped; capture loop stopping").size(), 1u);
  EXPECT_FALSE(rig.frames.try_receive());
  EXPECT_TRUE(rig.frames.is_finished());
}

TEST(CaptureLoop, LosingEveryCommandSenderEndsItSilently) {
  LogCapture log;
  Rig rig;
  rig.queue({ForceKeyframe{}});
  rig.commands.reset();
  rig.run();
  EXPECT_EQ(rig.calls_after_open(), Calls{"keyframe"});  // the queued command is still carried out
  for (const auto& e : log.events()) EXPECT_NE(e.target, kLogTarget) << e.line;
}

// ---- The thread ----

TEST(CaptureThread, RunsTheLoopOnANamedThreadUntilStop) {
  LogCapture log;
  Rig rig;
  auto thread = start_capture_thread(rig.factory(), std::move(rig.ends));
  rig.commands.send(ForceKeyframe{});
  rig.commands.send(Stop{});
  EXPECT_TRUE(thread.join());
  EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(rig.record->thread_name, "velkarion-captu");  // the first 15 bytes Linux keeps
  EXPECT_EQ(log.with_message("capture loop stopping").size(), 1u);
  EXPECT_TRUE(rig.frames.is_finished());
}

TEST(CaptureThread, AnEscapedFailureIsReportedByJoin) {
  LogCapture log;
  Rig rig;
  rig.record->on_next_frame = [](int) { throw std::runtime_error("unexpected"); };
  auto thread = start_capture_thread(rig.factory(), std::move(rig.ends));
  EXPECT_FALSE(thread.join());
  EXPECT_TRUE(rig.record->released);
  EXPECT_TRUE(rig.frames.is_finished());
}

// ---- The platform's pipeline through the factory, over its capture, colour and encoder fakes ----

class NullConverter final : public color::ColorConverter {
 public:
  NullConverter(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t w, std::uint32_t h)
      : ColorConverter(in_w, in_h, w, h), y_(std::size_t{w} * h), uv_(std::size_t{w} * h / 2) {}
  common::Result<color::Nv12Frame> convert(const capture::Surface&) override {
    return color::Nv12Frame{nullptr, y_.data(), width(), uv_.data(), width(), width(), height()};
  }

 private:
  std::vector<std::uint8_t> y_, uv_;
};

TEST(CaptureThread, DrivesThePlatformPipelineFromFrameToDisplaySwitch) {
  LogCapture log;
  auto capture_platform = std::make_shared<capture_fake::FakePlatform>();
  capture_platform->adapters = {{capture_fake::desc("\\\\.\\DISPLAY1", 0, 0, 1920, 1080),
                                 capture_fake::desc("\\\\.\\DISPLAY2", 1920, 0, 3200, 1024)}};
  capture_platform->script->dirty = {capture::Rect{0, 0, 64, 64}};
  capture::FrameInfo damaged;
  damaged.last_present_time = 1;
  damaged.accumulated_frames = 1;
  damaged.total_metadata_buffer_size = 64;
  capture_platform->script->acquires.push_back(capture_fake::Script::frame(damaged));
  auto encoders = std::make_shared<encoder_test::FakePlatform>();
  encoders->software = {encoder_test::candidate("software encoder")};
  encoders->software[0].state->on_input = [](encoder_test::FakeTransformState& st) {
    st.outputs.push_back(encoder_test::sample({0, 0, 0, 1, 0x65}, st.inputs.back().first, 1));
  };
  platform::windows::Backend backend;
  backend.capture = capture_platform;
  backend.encoder = encoders;
  backend.clock = std::make_shared<encoder_test::FakeClock>();
  backend.new_converter = [](capture::DeviceHandle, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t w,
                             std::uint32_t h) -> common::Result<std::unique_ptr<color::ColorConverter>> {
    return std::unique_ptr<color::ColorConverter>(std::make_unique<NullConverter>(in_w, in_h, w, h));
  };

  Rig rig;
  auto thread = start_capture_thread(pipeline_factory(backend), std::move(rig.ends));
  auto first = rig.frames.receive_for(std::chrono::seconds(30));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}));
  rig.commands.send(SwitchDisplay{1});
  rig.commands.reset();  // the switch is carried out, then the loop ends with its senders gone
  EXPECT_TRUE(thread.join());

  // The fake duplicates every display with the script's one region: the display list tells the switch.
  EXPECT_EQ(rig.region.take(), (CaptureRegion{0, 0, 1920, 1080}));
  EXPECT_EQ(capture_platform->opened.back().index, 1u);
  auto list = rig.display_list.take();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->active, 1u);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].label, "Display 2 \u2014 1280\u00d71024");
  EXPECT_EQ(encoders->software[0].state->output_types.size(), 2u);  // opened, then for the new display
  EXPECT_TRUE(log.with_message("capture loop stopped").empty());
}

// ---- The region follower ----

struct RecordingInjector final : input::InputInjector {
  explicit RecordingInjector(std::vector<CaptureRegion>* r) : regions(r) {}
  void inject(input::Control) override {}
  void release_held_input() override {}
  void set_capture_region(CaptureRegion region) override { regions->push_back(region); }
  std::vector<CaptureRegion>* regions;
};

struct FollowerRig {
  boost::asio::io_context io;
  std::shared_ptr<InjectorSlot> slot = std::make_shared<InjectorSlot>();
  CaptureRegionWriter writer;
  CaptureRegionReader reader;
  std::vector<CaptureRegion> applied;
  bool ended = false;

  FollowerRig() {
    auto [w, r] = common::make_watch<std::optional<CaptureRegion>>(std::nullopt);
    writer = std::move(w);
    reader = std::move(r);
  }
  void with_injector() {
    *slot->lock() = std::unique_ptr<input::InputInjector>(std::make_unique<RecordingInjector>(&applied));
  }
  static boost::asio::awaitable<void> follow(CaptureRegionReader r, std::shared_ptr<InjectorSlot> s, bool* ended) {
    co_await follow_capture_region(std::move(r), std::move(s));
    *ended = true;
  }
  void start() {
    boost::asio::co_spawn(io, follow(reader, slot, &ended), boost::asio::detached);
    io.poll();
  }
};

TEST(RegionFollower, EachNewRegionReachesTheInjectorUntilTheWriterGoes) {
  LogCapture log;
  FollowerRig rig;
  rig.with_injector();
  rig.start();
  rig.writer.send(CaptureRegion{0, 0, 1920, 1080});
  rig.io.poll();
  rig.writer.send(std::nullopt);  // none: skipped
  rig.io.poll();
  rig.writer.send(CaptureRegion{1920, 0, 1280, 1024});
  rig.writer.reset();
  rig.io.run();
  EXPECT_EQ(rig.applied, (std::vector<CaptureRegion>{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}));
  auto infos = log.with_message("input mapping follows the new capture region");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].field("region"), "CaptureRegion { left: 1920, top: 0, width: 1280, height: 1024 }");
  EXPECT_TRUE(rig.ended);
}

TEST(RegionFollower, AnEmptySlotIsLeftAloneAndNothingIsLogged) {
  LogCapture log;
  FollowerRig rig;
  rig.start();
  rig.writer.send(CaptureRegion{0, 0, 800, 600});
  rig.io.poll();
  EXPECT_FALSE(rig.slot->lock()->has_value());
  EXPECT_TRUE(log.with_message("input mapping follows the new capture region").empty());
  EXPECT_FALSE(rig.ended);
  rig.writer.reset();
  rig.io.run();
  EXPECT_TRUE(rig.ended);
}

TEST(RegionFollower, APoisonedSlotEndsTheFollowerWithAWarning) {
  LogCapture log;
  FollowerRig rig;
  rig.with_injector();
  rig.slot->mark_poisoned();
  rig.start();
  rig.writer.send(CaptureRegion{0, 0, 800, 600});
  rig.io.run();
  EXPECT_TRUE(rig.ended);  // although the writer is still there
  EXPECT_TRUE(rig.applied.empty());
  EXPECT_EQ(log.with_message("injector mutex poisoned; input mapping not updated").size(), 1u);
}

}  // namespace
