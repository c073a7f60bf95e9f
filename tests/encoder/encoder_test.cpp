// The encoder's portable logic over a scripted transform platform: candidate selection, tuning, the
// synchronous and event-driven encode paths, renegotiation, keyframes, bitrate and shutdown.
#include <gtest/gtest.h>

#include <algorithm>

#include "encoder/encoder.h"
#include "fake_transform.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using encoder::CodecProperty;
using encoder::OutputResult;
using encoder_test::candidate;
using encoder_test::event;
using encoder_test::FakeClock;
using encoder_test::FakePlatform;
using encoder_test::sample;
using encoder_test::status;
using Level = common::logging::Level;

constexpr encoder::EncoderSettings kSettings{1920, 1080, 30, 6'000'000};

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { logs = encoder_test::capture_logs(); }

  common::Result<std::unique_ptr<encoder::H264Encoder>> open(encoder::EncoderSettings settings = kSettings) {
    return encoder::open_encoder(platform, clock, encoder::Device{}, settings);
  }
  std::unique_ptr<encoder::H264Encoder> open_ok(encoder::EncoderSettings settings = kSettings) {
    auto r = open(settings);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : nullptr;
  }
  bool called(const std::string& what) {
    return std::find(platform->calls.begin(), platform->calls.end(), what) != platform->calls.end();
  }
  size_t position(const std::string& what) {
    return std::find(platform->calls.begin(), platform->calls.end(), what) - platform->calls.begin();
  }

  std::shared_ptr<encoder_test::CaptureSink> logs;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  encoder::Nv12Frame frame;
};

// --- selection ---

TEST_F(EncoderTest, CandidateRefusingNv12IsSkippedWithInfoAndTheNextIsSelected) {
  auto first = candidate("Vendor A H.264 Encoder MFT");
  first.state->input_type_error = common::Error("The data specified for the media type is invalid (HRESULT 0xC00D36B4)");
  auto second = candidate("Vendor B H.264 Encoder MFT");
  second.state->low_latency_error = common::Error("MF_E_ATTRIBUTENOTFOUND");  // only a hint: ignored
  platform->hardware = {first, second};
  platform->software = {candidate("software")};

  auto enc = open_ok();
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->hardware);

  auto skipped = logs->find("encoder does not work with this display's GPU; trying the next one");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, Level::Info);
  EXPECT_EQ(skipped[0].target, "velkarion_connect_agent::encoder");
  EXPECT_EQ(skipped[0].field("encoder"), "Vendor A H.264 Encoder MFT");
  EXPECT_EQ(skipped[0].field("error"),
            "SetInputType: the encoder rejected NV12 at this resolution: The data specified for the media type is "
            "invalid (HRESULT 0xC00D36B4)");
  EXPECT_TRUE(called("Vendor A H.264 Encoder MFT: ShutdownObject"));
  EXPECT_FALSE(called("enumerate software"));  // the first pass found one

  auto selected = logs->find("selected H.264 encoder");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].field("encoder"), "Vendor B H.264 Encoder MFT");
  EXPECT_EQ(selected[0].field("hardware"), "true");
  EXPECT_TRUE(logs->find("no hardware H.264 encoder").empty());

  // The output type comes before the input type, both at the requested size; the hardware
  // candidate was unlocked first.
  const auto& s = *second.state;
  ASSERT_EQ(s.output_types.size(), 1u);
  EXPECT_EQ(s.output_types[0].subtype, encoder::Subtype::H264);
  EXPECT_EQ(s.output_types[0].avg_bitrate, 6'000'000u);
  EXPECT_TRUE(s.output_types[0].baseline);
  EXPECT_EQ(s.input_types[0].subtype, encoder::Subtype::NV12);
  EXPECT_EQ(s.input_types[0].width, 1920u);
  EXPECT_EQ(s.input_types[0].height, 1080u);
  EXPECT_LT(position("Vendor B H.264 Encoder MFT: ASYNC_UNLOCK"), position("Vendor B H.264 Encoder MFT: SetOutputType"));
  EXPECT_LT(position("Vendor B H.264 Encoder MFT: SetOutputType"), position("Vendor B H.264 Encoder MFT: SetInputType"));
}

TEST_F(EncoderTest, EachConfigurationFailureRejectsTheCandidateWithItsContext) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&, encoder_test::FakeTransformState&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"unlock", [](auto&, auto& s) { s.unlock_error = common::Error("E_NOTIMPL"); },
       "unlocking the async transform: E_NOTIMPL"},
      {"manager", [](auto& p, auto&) { p.manager_error = common::Error("E_OUTOFMEMORY"); },
       "MFCreateDXGIDeviceManager: E_OUTOFMEMORY"},
      {"null manager", [](auto& p, auto&) { p.null_manager = true; }, "no DXGI device manager was created"},
      {"reset", [](auto& p, auto&) { p.reset_error = common::Error("E_INVALIDARG"); }, "ResetDevice: E_INVALIDARG"},
      {"output type", [](auto&, auto& s) { s.output_type_error = common::Error("SetOutputType: MF_E_INVALIDMEDIATYPE"); },
       "SetOutputType: MF_E_INVALIDMEDIATYPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs = encoder_test::capture_logs();
    platform = std::make_shared<FakePlatform>();
    platform->manager_faults = 1;  // only the first candidate meets a manager fault
    auto hw = candidate("GPU encoder");
    c.arrange(*platform, *hw.state);
    platform->hardware = {hw};
    platform->software = {candidate("Microsoft H264 Encoder MFT")};
    auto enc = open_ok();
    ASSERT_TRUE(enc);
    EXPECT_FALSE(enc->hardware);
    auto skipped = logs->find("encoder does not work with this display's GPU; trying the next one");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("encoder"), "GPU encoder");
    EXPECT_EQ(skipped[0].field("error"), c.error);
    EXPECT_TRUE(called("GPU encoder: ShutdownObject"));
  }
}

TEST_F(EncoderTest, SoftwareFallbackWarnsWithTheSizeAndToleratesMinorRefusals) {
  platform->hardware_enum_error = common::Error("MFTEnumEx failed");
  auto broken = candidate("will not activate");
  broken.activate_error = common::Error("CLASS_E_CLASSNOTAVAILABLE");
  encoder_test::FakeCandidateSpec nameless;  // no friendly name
  nameless.null_transform = true;
  auto sw = candidate("Microsoft H264 Encoder MFT");
  sw.state->attributes = false;
  sw.state->d3d_error = common::Error("E_NOTIMPL");
  platform->software = {broken, nameless, sw};

  auto enc = open_ok({1366, 768, 30, 6'000'000});
  ASSERT_TRUE(enc);
  EXPECT_FALSE(enc->hardware);

  auto not_activated = logs->find("encoder could not be activated");
  ASSERT_EQ(not_activated.size(), 2u);
  EXPECT_EQ(not_activated[0].level, Level::Debug);
  EXPECT_EQ(not_activated[0].field("encoder"), "will not activate");
  EXPECT_EQ(not_activated[0].field("err"), "CLASS_E_CLASSNOTAVAILABLE");
  EXPECT_EQ(not_activated[1].field("encoder"), "unnamed");
  EXPECT_FALSE(called("will not activate: ShutdownObject"));  // activation failures are not shut down

  auto declined = logs->find("encoder declined the D3D manager; frames will go via system memory");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].field("err"), "E_NOTIMPL");
  EXPECT_FALSE(called("Microsoft H264 Encoder MFT: LOW_LATENCY"));  // no attribute store
  EXPECT_TRUE(called("manager released"));

  auto warn = logs->find("no hardware H.264 encoder is available");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, Level::Warn);
  EXPECT_EQ(warn[0].message,
            "no hardware H.264 encoder is available; falling back to software. Expect high CPU use and reduced "
            "frame rates at 1366x768.");
  auto selected = logs->find("selected H.264 encoder");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].field("hardware"), "false");
  // A software transform gets no unlock and needs no event generator.
  EXPECT_FALSE(called("Microsoft H264 Encoder MFT: ASYNC_UNLOCK"));
  EXPECT_FALSE(enc->event_generator);

  auto ready = logs->find("H.264 encoder ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("width"), "1366");
  EXPECT_EQ(ready[0].field("height"), "768");
  EXPECT_EQ(ready[0].field("fps"), "30");
  EXPECT_EQ(ready[0].field("bitrate_kbps"), "6000");
  EXPECT_EQ(ready[0].field("hardware"), "false");
}

TEST_F(EncoderTest, WhenEveryCandidateFailsTheOpenFailsAndMediaFoundationIsShutDown) {
  auto a = candidate("A");
  a.state->input_type_error = common::Error("refused");
  auto b = candidate("B");
  b.state->output_type_error = common::Error("refused");
  platform->hardware = {a};
  platform->software = {b};

  auto r = open({1280, 720, 30, 3'500'000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "no H.264 encoder on this system accepted the GPU driving this display (1280x720 at 30 fps)");
  EXPECT_EQ(logs->find("encoder does not work with this display's GPU; trying the next one").size(), 2u);
  EXPECT_EQ(platform->startups, 1);
  EXPECT_EQ(platform->shutdowns, 1);

  // No candidates at all gives the same error.
  platform = std::make_shared<FakePlatform>();
  r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no H.264 encoder on this system accepted the GPU driving this display (1920x1080 at 30 fps)");
}

TEST_F(EncoderTest, OpenFailuresAfterSelectionReturnTheirContextAndLeaveNothing) {
  {
    platform->startup_error = common::Error("MF_E_BAD_STARTUP_VERSION");
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "MFStartup: MF_E_BAD_STARTUP_VERSION");
  }
  struct Case {
    const char* what;
    std::function<void(encoder_test::FakeTransformState&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"stream info", [](auto& s) { s.stream_info_error = common::Error("E_FAIL"); }, "GetOutputStreamInfo: E_FAIL"},
      {"events", [](auto& s) { s.event_generator = false; }, "async transform does not expose an event generator"},
      {"begin", [](auto& s) { s.message_errors.emplace(encoder::Message::NotifyBeginStreaming, common::Error("E_FAIL")); },
       "NOTIFY_BEGIN_STREAMING: E_FAIL"},
      {"start", [](auto& s) { s.message_errors.emplace(encoder::Message::NotifyStartOfStream, common::Error("E_FAIL")); },
       "NOTIFY_START_OF_STREAM: E_FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform = std::make_shared<FakePlatform>();
    auto hw = candidate("GPU");
    c.arrange(*hw.state);
    platform->hardware = {hw};
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(platform->startups, platform->shutdowns);
    EXPECT_TRUE(called("GPU: transform released"));
  }
}

// --- tuning ---

TEST_F(EncoderTest, TuningAppliesTheEightValuesInOrderAndListsRefusals) {
  auto sw = candidate("software");
  sw.state->refused.emplace(CodecProperty::RealTime, common::Error("E_NOTIMPL"));
  sw.state->refused.emplace(CodecProperty::NumWorkerThreads, common::Error("E_INVALIDARG"));
  platform->software = {sw};
  auto enc = open_ok();
  ASSERT_TRUE(enc);

  auto tuning = logs->find("encoder tuning applied");
  ASSERT_EQ(tuning.size(), 1u);
  EXPECT_EQ(tuning[0].field("applied"),
            R"(["low-delay-vbr", "mean-bitrate", "max-bitrate", "low-latency", "no-b-frames", "infinite-gop"])");
  EXPECT_EQ(tuning[0].field("skipped"), R"(["realtime", "single-slice"])");

  using V = encoder::CodecValue;
  const std::vector<std::pair<CodecProperty, V>> expected = {
      {CodecProperty::RateControlMode, V{uint32_t{4}}},   {CodecProperty::MeanBitRate, V{uint32_t{6'000'000}}},
      {CodecProperty::MaxBitRate, V{uint32_t{12'000'000}}}, {CodecProperty::LowLatency, V{true}},
      {CodecProperty::BPictureCount, V{int32_t{0}}},       {CodecProperty::GopSize, V{uint32_t{0xFFFFFFFF}}},
  };
  EXPECT_EQ(sw.state->codec_values, expected);
}

TEST_F(EncoderTest, MaxBitrateSaturatesAtThe32BitLimit) {
  EXPECT_EQ(encoder::max_bitrate_for(6'000'000), 12'000'000u);
  EXPECT_EQ(encoder::max_bitrate_for(2'147'483'647), 4'294'967'294u);
  EXPECT_EQ(encoder::max_bitrate_for(2'147'483'648u), 4'294'967'295u);
  EXPECT_EQ(encoder::max_bitrate_for(4'294'967'295u), 4'294'967'295u);

  auto sw = candidate("software");
  platform->software = {sw};
  auto enc = open_ok({1920, 1080, 30, 3'000'000'000u});
  ASSERT_TRUE(enc);
  ASSERT_GE(sw.state->codec_values.size(), 3u);
  EXPECT_EQ(sw.state->codec_values[2].first, CodecProperty::MaxBitRate);
  EXPECT_EQ(std::get<uint32_t>(sw.state->codec_values[2].second), 4'294'967'295u);
}

TEST_F(EncoderTest, WithoutCodecApiTheEncoderOpensAndKeyframeRequestsDoNothing) {
  auto sw = candidate("software");
  sw.state->codec_api = false;
  sw.state->outputs = {sample({0, 0, 0, 1, 0x65}, 0, 1)};
  platform->software = {sw};
  auto enc = open_ok();
  ASSERT_TRUE(enc);

  auto warn = logs->find("encoder does not expose ICodecAPI; latency and GOP tuning are unavailable");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, Level::Warn);
  EXPECT_TRUE(logs->find("encoder tuning applied").empty());

  ASSERT_TRUE(encoder::encode_frame(*enc, frame, 0ms));
  const size_t before = logs->events().size();
  encoder::force_keyframe(*enc);
  EXPECT_EQ(logs->events().size(), before);  // nothing happens, nothing is logged

  // A bitrate change is still stored (there is no property to set).
  ASSERT_TRUE(encoder::set_bitrate(*enc, 2'000'000));
  EXPECT_EQ(enc->settings.bitrate, 2'000'000u);
}

// --- keyframes and bitrate ---

TEST_F(EncoderTest, ForcedKeyframesWaitForTheFirstFrameAndRefusalsAreOnlyLogged) {
  auto sw = candidate("software");
  platform->software = {sw};
  auto enc = open_ok();
  ASSERT_TRUE(enc);
  const size_t tuned = sw.state->codec_values.size();

  encoder::force_keyframe(*enc);  // before the first frame: nothing
  EXPECT_EQ(sw.state->codec_values.size(), tuned);

  ASSERT_TRUE(encoder::encode_frame(*enc, frame, 0ms));
  encoder::force_keyframe(*enc);
  ASSERT_EQ(sw.state->codec_values.size(), tuned + 1);
  EXPECT_EQ(sw.state->codec_values.back().first, CodecProperty::ForceKeyFrame);
  EXPECT_EQ(std::get<uint32_t>(sw.state->codec_values.back().second), 1u);

  sw.state->refused.emplace(CodecProperty::ForceKeyFrame, common::Error("E_NOTIMPL"));
  encoder::force_keyframe(*enc);
  auto warn = logs->find("this encoder refused a forced keyframe; recovery waits for its own");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("err"), "E_NOTIMPL");
  EXPECT_EQ(warn[0].field("frames_submitted"), "1");
}

TEST_F(EncoderTest, BitrateChangeSetsTheMeanAndKeepsTheOldValueOnRefusal) {
  auto sw = candidate("software");
  platform->software = {sw};
  auto enc = open_ok();
  ASSERT_TRUE(enc);
  const size_t tuned = sw.state->codec_values.size();

  ASSERT_TRUE(encoder::set_bitrate(*enc, 6'000'000));  // unchanged: nothing
  EXPECT_EQ(sw.state->codec_values.size(), tuned);
  EXPECT_TRUE(logs->find("bitrate retargeted").empty());

  ASSERT_TRUE(encoder::set_bitrate(*enc, 2'500'999));
  EXPECT_EQ(enc->settings.bitrate, 2'500'999u);
  EXPECT_EQ(sw.state->codec_values.back().first, CodecProperty::MeanBitRate);
  EXPECT_EQ(std::get<uint32_t>(sw.state->codec_values.back().second), 2'500'999u);
  auto logged = logs->find("bitrate retargeted");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::Debug);
  EXPECT_EQ(logged[0].field("from_kbps"), "6000");
  EXPECT_EQ(logged[0].field("to_kbps"), "2500");

  sw.state->refused.emplace(CodecProperty::MeanBitRate, common::Error("E_INVALIDARG"));
  auto refused = encoder::set_bitrate(*enc, 1'000'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "setting the encoder bitrate: E_INVALIDARG");
  EXPECT_EQ(enc->settings.bitrate, 2'500'999u);
}

// --- the synchronous path ---

TEST_F(EncoderTest, SoftwareEncodeDrainsUntilNothingIsLeftAndConvertsSampleFields) {
  auto sw = candidate("software");
  sw.state->stream_flags = 0;  // the caller supplies output buffers
  sw.state->stream_size = 4096;
  platform->software = {sw};
  auto enc = open_ok({1920, 1080, 0, 6'000'000});
  ASSERT_TRUE(enc);
  EXPECT_FALSE(enc->output_provides_samples);

  sw.state->outputs = {sample({1, 2, 3}, 2'000'000, 1), sample({4}, -5, std::nullopt), sample({5}, std::nullopt, 0),
                       status(OutputResult::Status::NeedMoreInput), sample({6}, 9, 1)};
  auto out = encoder::encode_frame(*enc, frame, std::chrono::nanoseconds(1'234'567'891));
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE((*out)[0].keyframe);
  EXPECT_EQ((*out)[0].time, 200ms);
  EXPECT_FALSE((*out)[1].keyframe);  // no clean-point attribute
  EXPECT_EQ((*out)[1].time, 0ns);    // a negative time becomes zero
  EXPECT_EQ((*out)[2].time, 0ns);    // so does an unreadable one
  EXPECT_EQ(enc->frames_submitted, 1u);

  // Sample time in 100 ns units, truncated; an fps of 0 counts as 1.
  ASSERT_EQ(sw.state->inputs.size(), 1u);
  EXPECT_EQ(sw.state->inputs[0].first, 12'345'678);
  EXPECT_EQ(sw.state->inputs[0].second, 10'000'000);
  // Every drain supplies a fresh buffer of at least 1 MiB.
  ASSERT_EQ(sw.state->output_buffers.size(), 4u);
  for (const auto& b : sw.state->output_buffers) EXPECT_EQ(b, std::optional<uint32_t>(1'048'576));

  sw.state->stream_size = 3'000'000;
  sw.state->outputs = {sample({7}, 0, 0)};
  ASSERT_TRUE(encoder::encode_frame(*enc, frame, 33ms));
  EXPECT_EQ(sw.state->output_buffers.back(), std::optional<uint32_t>(3'000'000));
}

TEST_F(EncoderTest, StreamChangeRenegotiatesWithTheCurrentBitrateAndYieldsNothing) {
  auto sw = candidate("software");
  platform->software = {sw};
  auto enc = open_ok({1920, 1080, 30, 6'000'000});
  ASSERT_TRUE(enc);
  EXPECT_EQ(sw.state->inputs.size(), 0u);
  ASSERT_TRUE(encoder::set_bitrate(*enc, 1'500'000));

  sw.state->outputs = {status(OutputResult::Status::StreamChange), sample({9}, 0, 0)};
  auto out = encoder::encode_frame(*enc, frame, 0ms);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());  // the drain after a stream change yields nothing, which ends the loop
  EXPECT_EQ(logs->find("encoder output type changed; renegotiating").size(), 1u);
  ASSERT_EQ(sw.state->output_types.size(), 2u);
  EXPECT_EQ(sw.state->output_types[1].avg_bitrate, 1'500'000u);
  EXPECT_EQ(sw.state->output_types[1].width, 1920u);

  // A renegotiation that fails is the drain's, and so the encode's, failure.
  sw.state->output_type_error = common::Error("MF_E_INVALIDMEDIATYPE");
  sw.state->outputs = {status(OutputResult::Status::StreamChange)};
  auto failed = encoder::encode_frame(*enc, frame, 33ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "MF_E_INVALIDMEDIATYPE");
}

TEST_F(EncoderTest, InputAndOutputFailuresEndTheEncode) {
  auto sw = candidate("software");
  sw.state->stream_flags = 0;
  platform->software = {sw};
  auto enc = open_ok();
  ASSERT_TRUE(enc);

  sw.state->input_error = common::Error("ProcessInput: MF_E_NOTACCEPTING");
  auto r = encoder::encode_frame(*enc, frame, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ProcessInput: MF_E_NOTACCEPTING");
  EXPECT_EQ(enc->frames_submitted, 0u);

  sw.state->input_error.reset();
  sw.state->stream_info_error = common::Error("E_UNEXPECTED");
  r = encoder::encode_frame(*enc, frame, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "GetOutputStreamInfo: E_UNEXPECTED");
}

// --- the asynchronous path ---

class HardwareEncoderTest : public EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    hw = candidate("GPU encoder");
    platform->hardware = {hw};
  }
  encoder_test::FakeCandidateSpec hw;
};

TEST_F(HardwareEncoderTest, WaitsForNeedInputThenDrainsEveryAnnouncedOutput) {
  auto enc = open_ok();
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->event_generator);
  EXPECT_TRUE(called("GPU encoder: ASYNC_UNLOCK"));

  // Events announced before the input: one output left over from before, then the need for input.
  hw.state->events = {event(encoder::kEventHaveOutput), event(999), event(encoder::kEventNeedInput)};
  hw.state->outputs = {sample({1}, 10, 1)};
  hw.state->on_input = [](encoder_test::FakeTransformState& s) {
    s.events.push_back(event(encoder::kEventHaveOutput));
    s.events.push_back(event(encoder::kEventNeedInput));
    s.outputs.push_back(sample({2}, 20, 0));
  };
  auto out = encoder::encode_frame(*enc, frame, 0ms);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].data, std::vector<uint8_t>{1});
  EXPECT_EQ((*out)[1].data, std::vector<uint8_t>{2});
  EXPECT_EQ(enc->frames_submitted, 1u);
  EXPECT_EQ(enc->pending_need_input, 1u);  // kept for the next frame
  EXPECT_EQ(enc->pending_have_output, 0u);
  EXPECT_EQ(clock->slept, 0ns);

  // The next frame uses the stored request at once.
  hw.state->on_input = nullptr;
  ASSERT_TRUE(encoder::encode_frame(*enc, frame, 33ms));
  EXPECT_EQ(enc->frames_submitted, 2u);
  EXPECT_EQ(enc->pending_need_input, 0u);
}

TEST_F(HardwareEncoderTest, AnEncoderThatNeverAsksForInputIsReportedWedged) {
  auto enc = open_ok();
  ASSERT_TRUE(enc);

  auto first = encoder::encode_frame(*enc, frame, 0ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "encoder did not request input within 2s after 0 frames; it may be wedged");
  EXPECT_GE(clock->slept, 2s);
  EXPECT_LE(clock->slept, 2s + 2ms);
  EXPECT_EQ(enc->frames_submitted, 0u);

  // A request that arrives after 300 ms of polling is still in time.
  const auto start = clock->slept;
  clock->on_sleep = [&] {
    if (clock->slept - start == 300ms) hw.state->events.push_back(event(encoder::kEventNeedInput));
  };
  ASSERT_TRUE(encoder::encode_frame(*enc, frame, 33ms));
  EXPECT_EQ(clock->slept - start, 300ms);
  EXPECT_EQ(enc->frames_submitted, 1u);
  clock->on_sleep = nullptr;

  auto later = encoder::encode_frame(*enc, frame, 66ms);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "encoder did not request input within 500ms after 1 frames; it may be wedged");
  EXPECT_GE(clock->slept - start, 800ms);
  EXPECT_LE(clock->slept - start, 802ms);
}

TEST_F(HardwareEncoderTest, EventPumpFailuresAndDrainComplete) {
  auto enc = open_ok();
  ASSERT_TRUE(enc);
  using Kind = encoder::PolledEvent::Kind;
  struct Case {
    Kind kind;
    const char* error;
  };
  const Case cases[] = {
      {Kind::MultipleSubscribers, "another component is already draining this encoder's events"},
      {Kind::ReadFailed, "GetEvent: E_FAIL"},
      {Kind::TypeUnreadable, "event GetType: E_FAIL"},
  };
  for (const auto& c : cases) {
    encoder::PolledEvent e;
    e.kind = c.kind;
    e.error = common::Error("E_FAIL");
    hw.state->events = {e};
    auto status = encoder::pump_events(*enc);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), c.error);
  }

  // Drain complete stops the pump; what follows stays queued.
  hw.state->events = {event(encoder::kEventNeedInput), event(encoder::kEventDrainComplete),
                      event(encoder::kEventHaveOutput)};
  ASSERT_TRUE(encoder::pump_events(*enc));
  EXPECT_EQ(enc->pending_need_input, 1u);
  EXPECT_EQ(enc->pending_have_output, 0u);
  EXPECT_EQ(hw.state->events.size(), 1u);

  // A failing drain ends the encode; what it had collected is dropped.
  hw.state->events = {event(encoder::kEventHaveOutput), event(encoder::kEventHaveOutput)};
  hw.state->outputs = {sample({1}, 0, 1)};
  hw.state->stream_flags = 0;
  enc->output_provides_samples = false;
  hw.state->stream_info_error = common::Error("E_FAIL");
  auto out = encoder::encode_frame(*enc, frame, 0ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "GetOutputStreamInfo: E_FAIL");
}

// --- streaming and shutdown order ---

TEST_F(HardwareEncoderTest, StreamingStartsAfterTheManagerAndShutdownRunsInOrder) {
  {
    auto enc = open_ok();
    ASSERT_TRUE(enc);
    EXPECT_LT(position("GPU encoder: SET_D3D_MANAGER with manager"), position("GPU encoder: SetOutputType"));
    EXPECT_LT(position("GPU encoder: SetInputType"), position("GPU encoder: NOTIFY_BEGIN_STREAMING"));
    EXPECT_LT(position("GPU encoder: NOTIFY_BEGIN_STREAMING"), position("GPU encoder: NOTIFY_START_OF_STREAM"));
    platform->calls.clear();
  }
  const std::vector<std::string> expected = {
      "GPU encoder: NOTIFY_END_OF_STREAM", "GPU encoder: COMMAND_DRAIN",  "GPU encoder: NOTIFY_END_STREAMING",
      "MFShutdown",                        "GPU encoder: transform released", "GPU encoder: codec api released",
      "GPU encoder: event generator released",
  };
  EXPECT_EQ(platform->calls, expected);
  EXPECT_EQ(platform->startups, 1);
  EXPECT_EQ(platform->shutdowns, 1);
}

TEST_F(HardwareEncoderTest, ShutdownIgnoresFailuresAndRunsOnce) {
  auto enc = open_ok();
  ASSERT_TRUE(enc);
  hw.state->message_errors.emplace(encoder::Message::NotifyEndOfStream, common::Error("E_FAIL"));
  hw.state->message_errors.emplace(encoder::Message::CommandDrain, common::Error("E_FAIL"));
  encoder::shutdown_encoder(*enc);
  EXPECT_TRUE(called("GPU encoder: NOTIFY_END_STREAMING"));
  enc.reset();  // the destructor does not shut down a second time
  EXPECT_EQ(platform->shutdowns, 1);
  EXPECT_EQ(std::count(platform->calls.begin(), platform->calls.end(), "GPU encoder: COMMAND_DRAIN"), 1);
}

}  // namespace
