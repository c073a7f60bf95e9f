// The video pipeline's rules over scripted capture, converter and encoder fakes with a fake clock:
// encode sizes and bitrates, frame spacing and damage gating, rebuilds, bitrate and downscale
// changes, display switching.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/fake_duplication.h"
#include "encoder/fake_transform.h"
#include "platform/pipeline.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
namespace pw = platform::windows;

namespace {

// ---- Rules without platform calls ----

struct SizeCase {
  std::int32_t w, h;
  bool enabled;
  std::uint32_t max;
  std::uint32_t in_w, in_h, out_w, out_h, bitrate;
};

TEST(EncodeSize, WorkedSizesAndEdges) {
  const SizeCase cases[] = {
      {1920, 1080, false, 0, 1920, 1080, 1920, 1080, 6'000'000},
      {1920, 1080, true, 1280, 1920, 1080, 1280, 720, 3'500'000},
      // 854 x 480 = 409,920 pixels: just above the 2 Mb/s band.
      {1920, 1080, true, 854, 1920, 1080, 854, 480, 3'500'000},
      {2560, 1440, false, 0, 2560, 1440, 2560, 1440, 10'000'000},
      // 1024 x 854 / 1280 = 683.2 -> 683 -> raised to even.
      {1280, 1024, true, 854, 1280, 1024, 854, 684, 3'500'000},
      // 1,310,720 pixels: the bitrate table's 6 Mb/s band.
      {1280, 1024, false, 0, 1280, 1024, 1280, 1024, 6'000'000},
      {1365, 767, false, 0, 1366, 768, 1366, 768, 6'000'000},
      // Limit off: the limit is ignored. Limit at or above the longer side: no scaling.
      {1920, 1080, false, 854, 1920, 1080, 1920, 1080, 6'000'000},
      {1920, 1080, true, 1920, 1920, 1080, 1920, 1080, 6'000'000},
      {1920, 1080, true, 4000, 1920, 1080, 1920, 1080, 6'000'000},
      // Portrait: the longer side is the height.
      {1080, 1920, true, 1280, 1080, 1920, 720, 1280, 3'500'000},
      // Degenerate sizes and limits never give a side below 2.
      {1, 0, false, 0, 2, 2, 2, 2, 2'000'000},
      {-7, 3, false, 0, 2, 4, 2, 4, 2'000'000},
      {1920, 1080, true, 0, 1920, 1080, 2, 2, 2'000'000},
      {1920, 1080, true, 1, 1920, 1080, 2, 2, 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " enabled " << c.enabled << " max " << c.max);
    const pw::EncodeSize s = pw::encode_size(c.w, c.h, c.enabled, c.max);
    EXPECT_EQ(s.input_width, c.in_w);
    EXPECT_EQ(s.input_height, c.in_h);
    EXPECT_EQ(s.width, c.out_w);
    EXPECT_EQ(s.height, c.out_h);
    EXPECT_EQ(s.bitrate, c.bitrate);
  }
}

TEST(EncodeSize, BitrateBandsAtTheirEdges) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 2'000'000},           {409'600, 2'000'000},     {409'601, 3'500'000},
      {1'000'000, 3'500'000},   {1'000'001, 6'000'000},   {2'100'000, 6'000'000},
      {2'100'001, 10'000'000},  {UINT64_MAX, 10'000'000},
  };
  for (auto [pixels, bitrate] : cases) EXPECT_EQ(pw::starting_bitrate(pixels), bitrate) << pixels;
}

TEST(PipelineRules, SpacingDamageClampAndDownscaleChange) {
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  using D = pw::FrameDecision;
  struct Case {
    bool damaged, pending;
    std::chrono::nanoseconds since_encode;
    D decision;
  };
  const Case cases[] = {
      {false, false, 1s, D::Release},
      {true, false, 30ms, D::Defer},
      {true, true, 30ms, D::Defer},
      {true, false, 33'332'999ns, D::Defer},
      {true, false, 33'333'000ns, D::Encode},
      {true, true, 40ms, D::Encode},
      // Pending damage is encoded at the first turn its interval has passed, changed or not.
      {false, true, 33'332'999ns, D::Release},
      {false, true, 33'333'000ns, D::EncodePending},
      {false, true, 10s, D::EncodePending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "damaged " << c.damaged << " pending " << c.pending << " after "
                                    << c.since_encode.count() << " ns");
    EXPECT_EQ(pw::decide_frame(c.damaged, c.pending, t0 + c.since_encode, t0), c.decision);
  }

  // The wait is cut to what is left until the pending encode is due, rounded up, at least 1 ms.
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> waits[] = {
      {10ms, 15ms}, {20ms, 14ms}, {30ms, 4ms}, {33ms, 1ms}, {33'333'000ns, 1ms}, {1s, 1ms}};
  for (auto [since, wait] : waits) {
    EXPECT_EQ(pw::frame_wait(15ms, true, t0 + since, t0), wait) << since.count();
    EXPECT_EQ(pw::frame_wait(15ms, false, t0 + since, t0), 15ms) << "nothing pending: the whole limit";
  }

  EXPECT_EQ(pw::clamp_bitrate(0), 100'000u);
  EXPECT_EQ(pw::clamp_bitrate(20'000), 100'000u);
  EXPECT_EQ(pw::clamp_bitrate(2'500'000), 2'500'000u);
  EXPECT_EQ(pw::clamp_bitrate(80'000'000), 50'000'000u);
  EXPECT_EQ(pw::clamp_bitrate(UINT32_MAX), 50'000'000u);

  EXPECT_FALSE(pw::downscale_changes(false, 0, false, 854));
  EXPECT_FALSE(pw::downscale_changes(true, 854, true, 854));
  EXPECT_TRUE(pw::downscale_changes(true, 854, true, 1280));
  EXPECT_TRUE(pw::downscale_changes(false, 854, true, 854));
  EXPECT_TRUE(pw::downscale_changes(true, 854, false, 854));
}

// ---- The pipeline over fakes ----

struct ConverterRecord {
  struct Made {
    std::uint32_t in_w, in_h, w, h;
  };
  std::vector<Made> made;
  int live = 0;
  int converts = 0;
  int fail_next_makes = 0;
  bool fail_convert = false;
};

class FakeConverter final : public color::ColorConverter {
 public:
  FakeConverter(std::shared_ptr<ConverterRecord> r, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t w,
                std::uint32_t h)
      : ColorConverter(in_w, in_h, w, h), r_(std::move(r)), y_(std::size_t{w} * h), uv_(std::size_t{w} * h / 2) {
    ++r_->live;
  }
  ~FakeConverter() override { --r_->live; }
  common::Result<color::Nv12Frame> convert(const capture::Surface&) override {
    if (r_->fail_convert) return common::Error("video processor blt failed");
    ++r_->converts;
    return color::Nv12Frame{nullptr, y_.data(), width(), uv_.data(), width(), width(), height()};
  }

 private:
  std::shared_ptr<ConverterRecord> r_;
  std::vector<std::uint8_t> y_, uv_;
};

capture::FrameInfo damaged_info() {
  capture::FrameInfo i;
  i.last_present_time = 1;
  i.accumulated_frames = 1;
  i.total_metadata_buffer_size = 64;
  return i;
}

capture::FrameInfo pointer_only_info(int x, int y) {
  capture::FrameInfo i;
  i.last_mouse_update_time = 1;
  i.pointer_x = x;
  i.pointer_y = y;
  i.pointer_visible = true;
  return i;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_->adapters = {{capture_fake::desc("\\\\.\\DISPLAY1", 0, 0, 1920, 1080),
                           capture_fake::desc("\\\\.\\DISPLAY2", 1920, 0, 3200, 1024)}};
    script().dirty = {capture::Rect{0, 0, 64, 64}};
    encoder_->software = {encoder_test::candidate("software encoder")};
    transform()->on_input = [](encoder_test::FakeTransformState& s) {
      s.outputs.push_back(encoder_test::sample({0, 0, 0, 1, 0x65}, s.inputs.back().first, 1));
    };
    backend_.capture = capture_;
    backend_.encoder = encoder_;
    backend_.clock = clock_;
    backend_.new_converter = [r = converters_](capture::DeviceHandle, std::uint32_t in_w, std::uint32_t in_h,
                                               std::uint32_t w, std::uint32_t h)
        -> common::Result<std::unique_ptr<color::ColorConverter>> {
      r->made.push_back({in_w, in_h, w, h});
      if (r->fail_next_makes > 0) {
        --r->fail_next_makes;
        return common::Error("CreateVideoProcessor failed");
      }
      return std::unique_ptr<color::ColorConverter>(std::make_unique<FakeConverter>(r, in_w, in_h, w, h));
    };
  }

  capture_fake::Script& script() { return *capture_->script; }
  std::shared_ptr<encoder_test::FakeTransformState> transform() { return encoder_->software[0].state; }
  std::size_t encoders_opened() const { return encoder_->software[0].state->output_types.size(); }
  const encoder::MediaType& last_output_type() { return transform()->output_types.back(); }

  std::unique_ptr<pw::VideoPipeline> open(bool downscale = false, std::uint32_t max = 0) {
    auto p = pw::open_pipeline(backend_, 0, start_, downscale, max);
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    return p ? std::move(*p) : nullptr;
  }
  void queue_damaged() { script().acquires.push_back(capture_fake::Script::frame(damaged_info())); }
  std::vector<pw::EncodedFrame> next(pw::VideoPipeline& p) {
    auto r = p.next_frame(15ms);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? std::move(*r) : std::vector<pw::EncodedFrame>{};
  }
  std::vector<std::uint32_t> mean_bitrates() {
    std::vector<std::uint32_t> out;
    for (auto& [p, v] : transform()->codec_values)
      if (p == encoder::CodecProperty::MeanBitRate) out.push_back(std::get<std::uint32_t>(v));
    return out;
  }

  std::shared_ptr<capture_fake::FakePlatform> capture_ = std::make_shared<capture_fake::FakePlatform>();
  std::shared_ptr<encoder_test::FakePlatform> encoder_ = std::make_shared<encoder_test::FakePlatform>();
  std::shared_ptr<encoder_test::FakeClock> clock_ = std::make_shared<encoder_test::FakeClock>();
  std::shared_ptr<ConverterRecord> converters_ = std::make_shared<ConverterRecord>();
  std::chrono::steady_clock::time_point start_ = clock_->t - 5s;
  pw::Backend backend_;
};

TEST_F(PipelineTest, OpensAtTheDesktopSizeAndEncodesTheFirstChangedFrameAtOnce) {
  auto p = open();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->capture_region(), (capture::CaptureRegion{0, 0, 1920, 1080}));
  EXPECT_EQ(p->display_index(), 0u);
  ASSERT_EQ(converters_->made.size(), 1u);
  EXPECT_EQ(converters_->made[0].w, 1920u);
  ASSERT_EQ(encoders_opened(), 1u);
  EXPECT_EQ(last_output_type().width, 1920u);
  EXPECT_EQ(last_output_type().height, 1080u);
  EXPECT_EQ(last_output_type().fps, 30u);
  EXPECT_EQ(last_output_type().avg_bitrate, 6'000'000u);

  queue_damaged();
  auto frames = next(*p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  // Time stamps count from the opener's start instant (100 ns units at the transform).
  ASSERT_EQ(transform()->inputs.size(), 1u);
  EXPECT_EQ(transform()->inputs[0].first, 50'000'000);
  EXPECT_FALSE(script().held);
}

TEST_F(PipelineTest, DamagedFramesInsideTheIntervalAreGivenBackUnencoded) {
  auto p = open();
  ASSERT_TRUE(p);
  queue_damaged();
  ASSERT_EQ(next(*p).size(), 1u);

  clock_->t += 30ms;
  queue_damaged();
  EXPECT_TRUE(next(*p).empty());
  EXPECT_FALSE(script().held) << "a skipped frame is given back at once";
  clock_->t += 10ms;
  queue_damaged();
  EXPECT_EQ(next(*p).size(), 1u);
  EXPECT_EQ(converters_->converts, 2);
  EXPECT_EQ(transform()->inputs.size(), 2u);

  // Two frames 10 ms apart right after an encode: neither is encoded.
  clock_->t += 10ms;
  queue_damaged();
  EXPECT_TRUE(next(*p).empty());
  clock_->t += 10ms;
  queue_damaged();
  EXPECT_TRUE(next(*p).empty());
  EXPECT_EQ(transform()->inputs.size(), 2u);
}

TEST_F(PipelineTest, AnUnchangedOrPointerOnlyFrameUpdatesThePointerAndEncodesNothing) {
  auto p = open();
  ASSERT_TRUE(p);
  script().acquires.push_back(capture_fake::Script::frame(pointer_only_info(960, 540)));
  EXPECT_TRUE(next(*p).empty());
  EXPECT_FALSE(script().held);
  EXPECT_EQ(converters_->converts, 0);
  auto update = p->take_pointer_update();
  ASSERT_TRUE(update.has_value());
  EXPECT_TRUE(update->v);
  EXPECT_DOUBLE_EQ(*update->x, 0.5003);
  EXPECT_FALSE(p->take_pointer_update().has_value());

  // A frame whose image changed but that has no rectangles is not damaged either.
  capture::FrameInfo no_rects = damaged_info();
  no_rects.total_metadata_buffer_size = 0;
  script().acquires.push_back(capture_fake::Script::frame(no_rects));
  EXPECT_TRUE(next(*p).empty());
  EXPECT_EQ(transform()->inputs.size(), 0u);

  // A time-out is no frame.
  EXPECT_TRUE(next(*p).empty());
}

TEST_F(PipelineTest, GeometryChangeRebuildsWithTheTableBitrateAndEncodesTheNextFrameAtOnce) {
  auto p = open();
  ASSERT_TRUE(p);
  queue_damaged();
  ASSERT_EQ(next(*p).size(), 1u);
  ASSERT_TRUE(p->set_bitrate(2'000'000).has_value());

  test_support::LogCapture logs;
  script().acquires.push_back(capture_fake::Script::status(capture::AcquireStatus::AccessLost));
  script().reduplications.push_back(capture::CaptureRegion{0, 0, 1280, 1024});
  EXPECT_TRUE(next(*p).empty());
  EXPECT_EQ(p->capture_region().width, 1920) << "the chain is rebuilt when the next frame arrives";

  clock_->t += 1ms;
  queue_damaged();
  EXPECT_TRUE(next(*p).empty()) << "the frame that reveals the new size is not encoded";
  EXPECT_FALSE(script().held);
  EXPECT_EQ(p->capture_region(), (capture::CaptureRegion{0, 0, 1280, 1024}));
  auto rebuilt = logs.with_message("capture geometry changed; encode pipeline rebuilt");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].target, "velkarion_connect_agent::platform::windows");
  EXPECT_EQ(rebuilt[0].field("width"), "1280");
  EXPECT_EQ(rebuilt[0].field("height"), "1024");
  ASSERT_EQ(encoders_opened(), 2u);
  EXPECT_EQ(last_output_type().width, 1280u);
  EXPECT_EQ(last_output_type().height, 1024u);
  EXPECT_EQ(last_output_type().avg_bitrate, 6'000'000u) << "the earlier set_bitrate does not carry over";
  EXPECT_EQ(converters_->live, 1) << "the old converter is gone";
  EXPECT_EQ(encoder_->shutdowns, 1) << "the old encoder was shut down";

  // 1 ms after the previous encode, but the first frame after a rebuild is encoded at once.
  queue_damaged();
  EXPECT_EQ(next(*p).size(), 1u);
}

TEST_F(PipelineTest, AFailedRebuildKeepsTheOldChainAndTheNextFrameTriesAgain) {
  auto p = open();
  ASSERT_TRUE(p);
  script().acquires.push_back(capture_fake::Script::status(capture::AcquireStatus::AccessLost));
  script().reduplications.push_back(capture::CaptureRegion{0, 0, 1280, 1024});
  EXPECT_TRUE(next(*p).empty());

  converters_->fail_next_makes = 1;
  queue_damaged();
  auto failed = p->next_frame(15ms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("CreateVideoProcessor failed"), std::string::npos);
  EXPECT_EQ(p->capture_region().width, 1920);
  EXPECT_EQ(encoders_opened(), 1u);

  queue_damaged();
  EXPECT_TRUE(next(*p).empty());
  EXPECT_EQ(p->capture_region().width, 1280);
  queue_damaged();
  EXPECT_EQ(next(*p).size(), 1u);
}

TEST_F(PipelineTest, ConversionAndEncodingErrorsAreReturnedAndThePipelineCarriesOn) {
  auto p = open();
  ASSERT_TRUE(p);
  converters_->fail_convert = true;
  queue_damaged();
  auto r = p->next_frame(15ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "video processor blt failed");

  converters_->fail_convert = false;
  transform()->input_error = common::Error("ProcessInput failed");
  queue_damaged();
  EXPECT_FALSE(p->next_frame(15ms).has_value());
  EXPECT_FALSE(script().acquired_while_held) << "the held frame is given back by the next acquisition";

  transform()->input_error.reset();
  queue_damaged();
  EXPECT_EQ(next(*p).size(), 1u);
  EXPECT_FALSE(script().acquired_while_held);
}

TEST_F(PipelineTest, SetBitrateClampsAndIgnoresTheCurrentValue) {
  auto p = open();
  ASSERT_TRUE(p);
  transform()->codec_values.clear();  // the tuning at opening
  test_support::LogCapture logs;
  ASSERT_TRUE(p->set_bitrate(20'000).has_value());
  ASSERT_TRUE(p->set_bitrate(80'000'000).has_value());
  ASSERT_TRUE(p->set_bitrate(80'000'000).has_value());
  ASSERT_TRUE(p->set_bitrate(50'000'000).has_value());
  EXPECT_EQ(mean_bitrates(), (std::vector<std::uint32_t>{100'000, 50'000'000}));
  auto retargeted = logs.with_message("bitrate retargeted");
  ASSERT_EQ(retargeted.size(), 2u);
  EXPECT_EQ(retargeted[0].field("from_kbps"), "6000");
  EXPECT_EQ(retargeted[0].field("to_kbps"), "100");
  EXPECT_EQ(retargeted[1].field("to_kbps"), "50000");

  transform()->refused.insert_or_assign(encoder::CodecProperty::MeanBitRate, common::Error("E_INVALIDARG"));
  auto refused = p->set_bitrate(3'000'000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "setting the encoder bitrate: E_INVALIDARG");
  transform()->refused.clear();
  ASSERT_TRUE(p->set_bitrate(50'000'000).has_value());
  EXPECT_EQ(mean_bitrates().size(), 2u) << "the refused value was not stored";
}

TEST_F(PipelineTest, SetDownscaleRebuildsOnlyOnARealChange) {
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->set_downscale(false, 854).has_value());
  EXPECT_EQ(encoders_opened(), 1u);

  ASSERT_TRUE(p->set_downscale(true, 854).has_value());
  ASSERT_EQ(encoders_opened(), 2u);
  EXPECT_EQ(last_output_type().width, 854u);
  EXPECT_EQ(last_output_type().height, 480u);
  EXPECT_EQ(last_output_type().avg_bitrate, 3'500'000u);
  EXPECT_EQ(converters_->made.back().in_w, 1920u);
  EXPECT_EQ(converters_->made.back().w, 854u);
  EXPECT_EQ(p->capture_region().width, 1920) << "the region is the desktop's, not the encode size";

  ASSERT_TRUE(p->set_downscale(true, 854).has_value());
  EXPECT_EQ(encoders_opened(), 2u);
  ASSERT_TRUE(p->set_downscale(true, 1280).has_value());
  EXPECT_EQ(encoders_opened(), 3u);
  EXPECT_EQ(last_output_type().width, 1280u);

  // A failed rebuild returns its error; the new setting stays stored, the old chain keeps running.
  converters_->fail_next_makes = 1;
  EXPECT_FALSE(p->set_downscale(false, 0).has_value());
  EXPECT_EQ(encoders_opened(), 3u);
  ASSERT_TRUE(p->set_downscale(false, 1280).has_value());
  EXPECT_EQ(converters_->made.size(), 4u) << "off while off: nothing to do";
  queue_damaged();
  EXPECT_EQ(next(*p).size(), 1u);
  EXPECT_EQ(converters_->live, 1);
}

TEST_F(PipelineTest, DownscaleGivenAtOpeningSizesTheFirstEncoder) {
  capture_->adapters = {{capture_fake::desc("\\\\.\\DISPLAY1", 0, 0, 1365, 767)}};
  script().region = capture::CaptureRegion{0, 0, 1365, 767};
  auto p = open(true, 854);
  ASSERT_TRUE(p);
  ASSERT_EQ(converters_->made.size(), 1u);
  EXPECT_EQ(converters_->made[0].in_w, 1366u);
  EXPECT_EQ(converters_->made[0].in_h, 768u);
  EXPECT_EQ(last_output_type().width, 854u);
  EXPECT_EQ(last_output_type().height, 480u);
  EXPECT_EQ(p->capture_region().width, 1365);
}

TEST_F(PipelineTest, SwitchDisplay) {
  auto p = open();
  ASSERT_TRUE(p);
  script().acquires.push_back(capture_fake::Script::frame(pointer_only_info(10, 10)));
  EXPECT_TRUE(next(*p).empty());
  test_support::LogCapture logs;

  // The current display: nothing is reopened.
  ASSERT_TRUE(p->switch_display(0).has_value());
  EXPECT_EQ(capture_->opened.size(), 1u);

  auto missing = p->switch_display(5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "display 5 does not exist; this machine has 2");

  capture_->open_error = common::Error("DuplicateOutput: E_ACCESSDENIED");
  auto failed = p->switch_display(1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "switching to display 1: DuplicateOutput: E_ACCESSDENIED");
  EXPECT_EQ(p->display_index(), 0u);
  EXPECT_EQ(p->capture_region().width, 1920);
  EXPECT_FALSE(script().destroyed) << "the old duplication is still in use";
  queue_damaged();
  EXPECT_EQ(next(*p).size(), 1u);

  capture_->list_error = common::Error("CreateDXGIFactory1: E_FAIL");
  EXPECT_EQ(p->switch_display(1).error().to_string(), "CreateDXGIFactory1: E_FAIL");
  EXPECT_EQ(p->displays().error().to_string(), "CreateDXGIFactory1: E_FAIL");
  capture_->list_error.reset();

  capture_->open_error.reset();
  ASSERT_TRUE(p->set_bitrate(1'000'000).has_value());
  script().region = capture::CaptureRegion{1920, 0, 1280, 1024};
  ASSERT_TRUE(p->switch_display(1).has_value());
  EXPECT_EQ(p->display_index(), 1u);
  EXPECT_EQ(p->capture_region(), (capture::CaptureRegion{1920, 0, 1280, 1024}));
  EXPECT_EQ(capture_->opened.back().index, 1u);
  EXPECT_FALSE(p->take_pointer_update().has_value()) << "the old pending pointer update is dropped";
  EXPECT_EQ(last_output_type().avg_bitrate, 6'000'000u) << "a fresh encoder at its own starting bitrate";
  auto switched = logs.with_message("switched to another display");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].field("display_index"), "1");
  EXPECT_EQ(switched[0].field("width"), "1280");
  EXPECT_EQ(switched[0].field("height"), "1024");

  // The new display's first changed frame is encoded at once, stamped from the same start.
  clock_->t += 1ms;
  queue_damaged();
  EXPECT_EQ(next(*p).size(), 1u);
  EXPECT_EQ(transform()->inputs.back().first, 50'010'000);
}

TEST_F(PipelineTest, SwitchKeepsTheDownscaleSetting) {
  auto p = open(true, 854);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->switch_display(1).has_value());
  EXPECT_EQ(last_output_type().width, 854u);
  EXPECT_EQ(last_output_type().height, 480u);
}

TEST_F(PipelineTest, ListsDisplaysInIndexOrder) {
  auto p = open();
  ASSERT_TRUE(p);
  auto listed = p->displays();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (capture::DisplayInfo{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 0}));
  EXPECT_EQ((*listed)[1], (capture::DisplayInfo{"\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, 1}));
  auto direct = pw::list_displays(backend_);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, *listed);
}

TEST_F(PipelineTest, RequestKeyframeAsksTheEncoder) {
  auto p = open();
  ASSERT_TRUE(p);
  queue_damaged();
  ASSERT_EQ(next(*p).size(), 1u);
  ASSERT_TRUE(p->request_keyframe().has_value());
  const auto& values = transform()->codec_values;
  EXPECT_TRUE(std::any_of(values.begin(), values.end(),
                          [](auto& v) { return v.first == encoder::CodecProperty::ForceKeyFrame; }));
}

TEST_F(PipelineTest, OpeningFailuresKeepNothing) {
  capture_->open_error = common::Error("DuplicateOutput: E_ACCESSDENIED");
  auto no_capture = pw::open_pipeline(backend_, 0, start_, false, 0);
  ASSERT_FALSE(no_capture.has_value());
  EXPECT_EQ(no_capture.error().to_string(), "DuplicateOutput: E_ACCESSDENIED");
  EXPECT_TRUE(converters_->made.empty());

  capture_->open_error.reset();
  encoder_->software.clear();
  auto no_encoder = pw::open_pipeline(backend_, 0, start_, false, 0);
  ASSERT_FALSE(no_encoder.has_value());
  EXPECT_EQ(converters_->made.size(), 1u);
  EXPECT_EQ(converters_->live, 0) << "the converter made for the failed chain is destroyed";
  EXPECT_TRUE(script().destroyed);
}


// ---- Pending damage: the last change of a burst reaches the viewer without a later change ----

class PendingDamageTest : public PipelineTest {
 protected:
  // One call at `at` (from the opening instant); the number of encoder inputs it added.
  std::size_t turn(pw::VideoPipeline& p, std::chrono::nanoseconds at, bool damaged) {
    clock_->t = opened_ + at;
    if (damaged) queue_damaged();
    const std::size_t before = transform()->inputs.size();
    EXPECT_TRUE(p.next_frame(15ms).has_value());
    return transform()->inputs.size() - before;
  }
  std::unique_ptr<pw::VideoPipeline> open_and_defer() {
    auto p = open();
    if (!p) return p;
    EXPECT_EQ(turn(*p, 0ms, true), 1u);
    EXPECT_EQ(turn(*p, 10ms, true), 0u) << "too early: given back";
    EXPECT_FALSE(script().held);
    EXPECT_EQ(script().keeps, 1) << "its picture is kept before it is given back";
    return p;
  }
  std::chrono::steady_clock::time_point opened_ = clock_->t;
};

TEST_F(PendingDamageTest, ASkippedChangeIsEncodedOnceWhenItsIntervalHasPassed) {
  auto p = open_and_defer();
  ASSERT_TRUE(p);
  EXPECT_EQ(turn(*p, 20ms, false), 0u);
  // A pointer-only frame is no damage; the pending encode never reads while a frame is held.
  script().acquires.push_back(capture_fake::Script::frame(pointer_only_info(5, 5)));
  EXPECT_EQ(turn(*p, 30ms, false), 0u);
  EXPECT_EQ(script().current_reads, 0);

  script().acquires.push_back(capture_fake::Script::frame(pointer_only_info(6, 6)));
  EXPECT_EQ(turn(*p, 33'333'000ns, false), 1u) << "due: the desktop as it is is encoded";
  EXPECT_EQ(script().current_reads, 1);
  EXPECT_FALSE(script().read_current_while_held);
  EXPECT_FALSE(script().held);
  EXPECT_EQ(transform()->inputs.back().first, 50'333'330) << "stamped like any frame (100 ns units)";
  EXPECT_TRUE(p->take_pointer_update().has_value()) << "the frame's pointer sample still counts";

  // Nothing is pending any more: an idle desktop is not encoded again.
  for (int ms = 40; ms < 400; ms += 15) EXPECT_EQ(turn(*p, std::chrono::milliseconds(ms), false), 0u) << ms;
  EXPECT_EQ(script().current_reads, 1);
  EXPECT_EQ(p->frame_wait(15ms), 15ms);
}

TEST_F(PendingDamageTest, ALaterDamagedFrameCarriesThePendingChange) {
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_EQ(turn(*p, 0ms, true), 1u);
  EXPECT_EQ(turn(*p, 20ms, true), 0u);
  EXPECT_EQ(turn(*p, 40ms, true), 1u);
  for (int ms = 50; ms < 200; ms += 10) EXPECT_EQ(turn(*p, std::chrono::milliseconds(ms), false), 0u) << ms;
  EXPECT_EQ(transform()->inputs.size(), 2u) << "exactly one encode after the first, at 40 ms";
  EXPECT_EQ(script().current_reads, 0) << "the damaged frame's own picture was encoded";
}

TEST_F(PendingDamageTest, TheWaitIsCutToWhenThePendingEncodeIsDue) {
  auto p = open_and_defer();
  ASSERT_TRUE(p);
  clock_->t = opened_ + 30ms;
  EXPECT_EQ(p->frame_wait(15ms), 4ms);
  p->next_frame(p->frame_wait(15ms));
  EXPECT_EQ(script().acquire_timeouts.back(), 4u) << "the wait reaches the capture";
}

TEST_F(PendingDamageTest, ARebuildADownscaleChangeOrADisplaySwitchDropsWhatWasPending) {
  enum class Way { Geometry, Downscale, Switch };
  for (Way way : {Way::Geometry, Way::Downscale, Way::Switch}) {
    SCOPED_TRACE(static_cast<int>(way));
    *capture_->script = capture_fake::Script{};
    script().dirty = {capture::Rect{0, 0, 64, 64}};
    opened_ = clock_->t;
    auto p = open_and_defer();
    ASSERT_TRUE(p);
    if (way == Way::Geometry) {
      script().acquires.push_back(capture_fake::Script::status(capture::AcquireStatus::AccessLost));
      script().reduplications.push_back(capture::CaptureRegion{0, 0, 1280, 1024});
      EXPECT_EQ(turn(*p, 20ms, false), 0u);
      EXPECT_EQ(turn(*p, 25ms, true), 0u) << "the frame that shows the new size rebuilds";
    } else if (way == Way::Downscale) {
      ASSERT_TRUE(p->set_downscale(true, 854).has_value());
    } else {
      ASSERT_TRUE(p->switch_display(1).has_value());
    }
    const std::size_t encodes = transform()->inputs.size();
    for (int ms = 30; ms < 200; ms += 10) turn(*p, std::chrono::milliseconds(ms), false);
    EXPECT_EQ(transform()->inputs.size(), encodes);
    EXPECT_EQ(script().current_reads, 0);
  }
}

TEST_F(PendingDamageTest, AFailedCopyDropsWhatWasPendingAndCaptureGoesOn) {
  test_support::LogCapture logs;
  auto p = open_and_defer();
  ASSERT_TRUE(p);
  script().keep_error = common::Error("CreateTexture2D for the skipped frame's copy: E_OUTOFMEMORY");
  EXPECT_EQ(turn(*p, 20ms, true), 0u) << "no error: the capture loop goes on";
  EXPECT_FALSE(script().held) << "the frame is given back at once";
  auto warns = logs.with_message("could not keep the skipped frame; it will show with the next change");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, common::logging::Level::Warn);
  EXPECT_EQ(warns[0].target, "velkarion_connect_agent::platform::windows");
  EXPECT_EQ(warns[0].field("err"), "CreateTexture2D for the skipped frame's copy: E_OUTOFMEMORY");

  // Nothing is pending, the change kept earlier included: an idle desktop is not encoded again, and no
  // stale copy is read.
  EXPECT_EQ(p->frame_wait(15ms), 15ms);
  for (int ms = 30; ms < 200; ms += 10) EXPECT_EQ(turn(*p, std::chrono::milliseconds(ms), false), 0u) << ms;
  EXPECT_EQ(script().current_reads, 0);
  // The next change carries the whole desktop with its own frame; a copy that works again is used again.
  EXPECT_EQ(turn(*p, 200ms, true), 1u);
  script().keep_error.reset();
  EXPECT_EQ(turn(*p, 210ms, true), 0u);
  EXPECT_EQ(turn(*p, 240ms, false), 1u) << "the kept change is encoded when due";
  EXPECT_EQ(logs.with_message("could not keep the skipped frame; it will show with the next change").size(), 1u);
  EXPECT_FALSE(script().acquired_while_held);
}

TEST_F(PendingDamageTest, FailuresAreReturnedAndThePendingEncodeIsTriedAgain) {
  *capture_->script = capture_fake::Script{};
  script().dirty = {capture::Rect{0, 0, 64, 64}};
  opened_ = clock_->t;
  auto p = open_and_defer();
  ASSERT_TRUE(p);
  // The picture cannot be read now (a resize under way): nothing, and the damage stays pending.
  script().current_unreadable = true;
  EXPECT_EQ(turn(*p, 34ms, false), 0u);
  script().current_unreadable = false;
  script().current_error = common::Error("XShmGetImage failed (X error 8)");
  clock_->t = opened_ + 35ms;
  auto failed = p->next_frame(15ms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "XShmGetImage failed (X error 8)");
  script().current_error.reset();
  EXPECT_EQ(turn(*p, 36ms, false), 1u);
  EXPECT_EQ(turn(*p, 100ms, false), 0u);
}

}  // namespace
