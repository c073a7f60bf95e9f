// The portable capture rules against a scripted duplication.
#include <gtest/gtest.h>

#include "capture/capture.h"
#include "capture/fake_duplication.h"
#include "support/log_capture.h"

using namespace capture_fake;
using namespace std::chrono_literals;
using test_support::LogCapture;

namespace {

FakePlatform two_adapters_with_detached_output() {
  FakePlatform p;
  p.adapters = {
      {desc("\\\\.\\DISPLAY1", 0, 0, 1920, 1080), desc("\\\\.\\DISPLAY2", 1920, 0, 1920, 0)},
      {desc("\\\\.\\DISPLAY3", -1280, 0, 0, 1024), desc("\\\\.\\DISPLAY4", 0, 1080, 2560, 2520)},
  };
  return p;
}

DesktopDuplicator open_fake(FakePlatform& p) {
  if (p.adapters.empty()) p.adapters = {{desc("d0", 0, 0, 1920, 1080)}};
  auto d = open_display(p, 0);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

FrameInfo info(std::int64_t present, std::uint32_t metadata, std::int64_t mouse = 0) {
  FrameInfo i;
  i.last_present_time = present;
  i.total_metadata_buffer_size = metadata;
  i.last_mouse_update_time = mouse;
  return i;
}

}  // namespace

TEST(CaptureEnumeration, SkipsEmptyAndUnreadableOutputsAndIndexesInOrder) {
  FakePlatform p = two_adapters_with_detached_output();
  p.adapters[1].insert(p.adapters[1].begin() + 1, std::nullopt);  // GetDesc failed: skipped
  auto list = enumerate_outputs(p);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  const OutputInfo& second = (*list)[1];
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.adapter, 1u);
  EXPECT_EQ(second.output, 0u);
  EXPECT_EQ(second.name, "\\\\.\\DISPLAY3");
  EXPECT_EQ(second.left, -1280);
  EXPECT_EQ(second.width, 1280);
  EXPECT_EQ(second.height, 1024);
  EXPECT_EQ((*list)[2].index, 2u);
  EXPECT_EQ((*list)[2].adapter, 1u);
  EXPECT_EQ((*list)[2].output, 2u);  // the output's own enumeration index, not its position in the list
  EXPECT_EQ(to_display_info((*list)[2]), (DisplayInfo{"\\\\.\\DISPLAY4", 0, 1080, 2560, 1440, 2}));
}

TEST(CaptureEnumeration, FactoryErrorIsReturned) {
  FakePlatform p;
  p.list_error = common::Error("E_FAIL (os error 1)").context("CreateDXGIFactory1");
  auto list = enumerate_outputs(p);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "CreateDXGIFactory1");
}

TEST(CaptureEnumeration, DeviceNameDecoding) {
  struct Case {
    std::u16string units;
    std::string expected;
  } cases[] = {
      {std::u16string(u"\\\\.\\DISPLAY1\0junk", 17), "\\\\.\\DISPLAY1"},
      {std::u16string(40, u'A'), std::string(32, 'A')},       // at most 32 units
      {u"x\xD800y", "x\xEF\xBF\xBDy"},                        // unpaired high surrogate
      {u"\xDC00", "\xEF\xBF\xBD"},                            // lone low surrogate
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},                  // a pair
      {u"\u00e9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_device_name(c.units.data(), c.units.size()), c.expected);
  }
}

TEST(CaptureOpen, MissingIndexFallsBackToTheFirstDisplayWithWarn) {
  LogCapture logs;
  FakePlatform p = two_adapters_with_detached_output();
  p.script->region = {0, 0, 1920, 1080};
  auto d = open_display(p, 7);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(p.opened.size(), 1u);
  EXPECT_EQ(p.opened[0].index, 0u);
  auto warns = logs.with_message("requested display does not exist; falling back to the first one");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, common::logging::Level::Warn);
  EXPECT_EQ(warns[0].target, "velkarion_connect_agent::capture");
  EXPECT_EQ(warns[0].field("requested"), "7");
  EXPECT_EQ(warns[0].field("using"), "0");
  auto started = logs.with_message("desktop duplication started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("display_index"), "0");
  EXPECT_EQ(started[0].field("width"), "1920");
  EXPECT_FALSE(d->frame_held());
}

TEST(CaptureOpen, ExistingIndexOpensItsAdapterOutputWithoutWarn) {
  LogCapture logs;
  FakePlatform p = two_adapters_with_detached_output();
  p.script->region = {-1280, 0, 1280, 1024};
  auto d = open_display(p, 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(p.opened[0].adapter, 1u);
  EXPECT_EQ(p.opened[0].output, 0u);
  EXPECT_EQ(d->output_index(), 0u);
  EXPECT_EQ(d->region(), (CaptureRegion{-1280, 0, 1280, 1024}));
  EXPECT_TRUE(logs.with_message("requested display does not exist; falling back to the first one").empty());
  auto started = logs.with_message("desktop duplication started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("left"), "-1280");
  EXPECT_EQ(started[0].field("adapter"), "1");
}

TEST(CaptureOpen, NoDisplaysAndOpenFailuresAreErrors) {
  FakePlatform empty;
  empty.adapters = {{desc("detached", 0, 0, 0, 0)}};
  auto none = open_display(empty, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "this machine reports no capturable displays");
  EXPECT_TRUE(empty.opened.empty());

  FakePlatform failing;
  failing.adapters = {{desc("d0", 0, 0, 800, 600)}};
  failing.open_error = common::Error("DXGI_ERROR_UNSUPPORTED").context("output does not support duplication");
  auto err = open_display(failing, 0);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "output does not support duplication");
}

TEST(CaptureAcquire, TimeoutConversion) {
  struct Case {
    std::chrono::nanoseconds in;
    std::uint32_t ms;
  } cases[] = {{15ms, 15}, {1500ms, 1500}, {999'999ns, 0}, {33'999'999ns, 33}, {-5ms, 0},
               {std::chrono::hours(24 * 365 * 200), 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(timeout_millis(c.in), c.ms) << c.in.count();

  FakePlatform p;
  auto d = open_fake(p);
  (void)acquire_frame(d, 1500ms);
  (void)acquire_frame(d, 15ms);
  EXPECT_EQ(p.script->acquire_timeouts, (std::vector<std::uint32_t>{1500, 15}));
}

TEST(CaptureAcquire, TimeoutIsNoFrameAndNoError) {
  FakePlatform p;
  auto d = open_fake(p);
  auto r = acquire_frame(d, 15ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(p.script->reduplication_calls, 0);
}

TEST(CaptureAcquire, OtherFailuresCarryAcquireNextFrame) {
  FakePlatform p;
  auto d = open_fake(p);
  p.script->acquires.push_back(Script::failed("DXGI_ERROR_DEVICE_REMOVED (os error 2289696773)"));
  auto r = acquire_frame(d, 15ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "AcquireNextFrame");
  EXPECT_EQ(r.error().root(), "DXGI_ERROR_DEVICE_REMOVED (os error 2289696773)");
}

TEST(CaptureAcquire, AccessLostReduplicatesAndLogsTheGeometryChange) {
  LogCapture logs;
  FakePlatform p;
  auto d = open_fake(p);
  p.script->acquires.push_back(Script::frame(info(1, 0)));
  ASSERT_TRUE(acquire_frame(d, 15ms).has_value());
  ASSERT_TRUE(d.frame_held());

  p.script->acquires.push_back(Script::status(AcquireStatus::AccessLost));
  p.script->reduplications.push_back(CaptureRegion{0, 0, 1280, 1024});
  const int releases_before = p.script->releases;
  auto r = acquire_frame(d, 15ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(p.script->releases, releases_before + 1);  // the held frame went back before acquiring
  EXPECT_EQ(d.region(), (CaptureRegion{0, 0, 1280, 1024}));
  EXPECT_FALSE(d.frame_held());
  EXPECT_EQ(logs.with_message("duplication access lost; reinitialising").size(), 1u);
  auto geometry = logs.with_message("capture geometry changed; input mapping updated");
  ASSERT_EQ(geometry.size(), 1u);
  EXPECT_EQ(geometry[0].field("from"), "CaptureRegion { left: 0, top: 0, width: 1920, height: 1080 }");
  EXPECT_EQ(geometry[0].field("to"), "CaptureRegion { left: 0, top: 0, width: 1280, height: 1024 }");

  // Later frames come from the new duplication.
  p.script->acquires.push_back(Script::frame(info(2, 0)));
  auto later = acquire_frame(d, 15ms);
  ASSERT_TRUE(later.has_value() && later->has_value());
}

TEST(CaptureAcquire, AccessLostWithTheSameGeometryLogsNoChange) {
  LogCapture logs;
  FakePlatform p;
  auto d = open_fake(p);
  p.script->acquires.push_back(Script::status(AcquireStatus::AccessLost));
  auto r = acquire_frame(d, 15ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p.script->reduplication_calls, 1);
  EXPECT_TRUE(logs.with_message("capture geometry changed; input mapping updated").empty());
}

TEST(CaptureAcquire, AccessLostFailingToReduplicateIsAnErrorAndRetriedNextTime) {
  FakePlatform p;
  auto d = open_fake(p);
  p.script->acquires.push_back(Script::status(AcquireStatus::AccessLost));
  p.script->reduplications.push_back(common::Error("E_ACCESSDENIED").context("DuplicateOutput failed."));
  auto r = acquire_frame(d, 15ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "DuplicateOutput failed.");
  EXPECT_EQ(d.region(), (CaptureRegion{0, 0, 1920, 1080}));  // old region stays

  p.script->acquires.push_back(Script::status(AcquireStatus::AccessLost));
  p.script->reduplications.push_back(CaptureRegion{0, 0, 1920, 1080});
  auto again = acquire_frame(d, 15ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(p.script->reduplication_calls, 2);
}

TEST(CaptureAcquire, AccessDeniedLoopNeverSurfacesAnError) {
  LogCapture logs;
  FakePlatform p;
  auto d = open_fake(p);
  for (int i = 0; i < 3; ++i) {
    p.script->acquires.push_back(Script::status(AcquireStatus::AccessDenied));
    p.script->reduplications.push_back(common::Error("E_ACCESSDENIED"));
  }
  for (int i = 0; i < 3; ++i) {
    auto r = acquire_frame(d, 15ms);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(p.script->reduplication_calls, 3);
  auto debug = logs.with_message("desktop not accessible; probably a UAC prompt");
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0].level, common::logging::Level::Debug);
}

TEST(CaptureAcquire, DamageAndPointerTable) {
  struct Case {
    const char* name;
    FrameInfo info;
    bool expect_damage;
    bool expect_pointer;
  };
  FrameInfo pointer_only = info(0, 64, 99);
  pointer_only.pointer_x = 10;
  pointer_only.pointer_y = 20;
  pointer_only.pointer_visible = true;
  pointer_only.pointer_shape_buffer_size = 128;
  const Case cases[] = {
      {"image and metadata", info(5, 64), true, false},
      {"pointer only: no damage lists", pointer_only, false, true},
      {"present but no metadata", info(5, 0), false, false},
      {"image, metadata and pointer", info(5, 64, 7), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    auto d = open_fake(p);
    p.script->dirty = {Rect{0, 0, 10, 10}, Rect{20, 20, 30, 40}};
    p.script->moves = {MoveRect{1, 2, Rect{5, 5, 15, 15}}};
    p.script->acquires.push_back(Script::frame(c.info));
    auto r = acquire_frame(d, 15ms);
    ASSERT_TRUE(r.has_value() && r->has_value());
    const CapturedFrame& f = **r;
    EXPECT_EQ(f.last_present_time, c.info.last_present_time);
    EXPECT_EQ(f.texture.pixels, p.script->pixels.data());
    if (c.expect_damage) {
      EXPECT_EQ(f.dirty_rects, p.script->dirty);
      EXPECT_EQ(f.move_rects, p.script->moves);
      EXPECT_EQ(p.script->metadata_sizes, (std::vector<std::uint32_t>{64, 64}));
    } else {
      EXPECT_TRUE(f.dirty_rects.empty());
      EXPECT_TRUE(f.move_rects.empty());
      EXPECT_TRUE(p.script->metadata_sizes.empty());
    }
    ASSERT_EQ(f.pointer.has_value(), c.expect_pointer);
    if (f.pointer && c.info.pointer_shape_buffer_size) {
      EXPECT_EQ(*f.pointer, (PointerSample{10, 20, true, true}));
    }
    EXPECT_TRUE(d.frame_held());
  }
}

TEST(CaptureAcquire, MetadataAndSurfaceErrors) {
  struct Case {
    const char* name;
    void (*arm)(Script&);
    const char* outer;
  } cases[] = {
      {"dirty", [](Script& s) { s.dirty_error = common::Error("E_INVALIDARG"); }, "GetFrameDirtyRects"},
      {"move", [](Script& s) { s.move_error = common::Error("E_INVALIDARG"); }, "GetFrameMoveRects"},
      {"surface", [](Script& s) { s.surface_error = common::Error("duplication returned no surface"); },
       "duplication returned no surface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    auto d = open_fake(p);
    c.arm(*p.script);
    p.script->acquires.push_back(Script::frame(info(5, 64)));
    auto r = acquire_frame(d, 15ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.outer);
    EXPECT_TRUE(d.frame_held());  // given back by the next acquisition
    (void)acquire_frame(d, 15ms);
    EXPECT_FALSE(p.script->acquired_while_held);
  }
}

TEST(CaptureAcquire, HeldFrameBookkeeping) {
  auto p = std::make_unique<FakePlatform>();
  auto script = p->script;
  {
    auto d = open_fake(*p);
    script->acquires.push_back(Script::frame(info(1, 0)));
    script->acquires.push_back(Script::frame(info(2, 0)));
    ASSERT_TRUE(acquire_frame(d, 15ms).has_value());
    ASSERT_TRUE(acquire_frame(d, 15ms).has_value());
    EXPECT_FALSE(script->acquired_while_held);
    EXPECT_EQ(script->releases, 1);
    release_frame(d);
    release_frame(d);  // nothing held: no second ReleaseFrame
    EXPECT_EQ(script->releases, 2);
    EXPECT_FALSE(d.frame_held());
    script->acquires.push_back(Script::frame(info(3, 0)));
    ASSERT_TRUE(acquire_frame(d, 15ms).has_value());
    DesktopDuplicator moved = std::move(d);
    EXPECT_TRUE(moved.frame_held());
  }
  EXPECT_EQ(script->releases, 3);  // destroying gave the held frame back
  EXPECT_TRUE(script->destroyed);
}

TEST(CapturePointerShape, BufferGrowsOnceAndCopiesTheRequiredBytes) {
  LogCapture logs;
  FakePlatform p;
  auto d = open_fake(p);
  EXPECT_EQ(d.shape_buffer_size(), 0u);
  p.script->shape_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  p.script->shape_required = 6;
  p.script->shape_info = PointerShapeInfo{kPointerColor, 1, 1, 4, 0, 0};
  auto shape = read_pointer_shape(d);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(shape->info.type, kPointerColor);
  EXPECT_EQ(d.shape_buffer_size(), 262144u);

  p.script->shape_required = 0;
  EXPECT_FALSE(read_pointer_shape(d).has_value());  // no image

  p.script->shape_error = common::Error("DXGI_ERROR_MORE_DATA (os error 1)");
  EXPECT_FALSE(read_pointer_shape(d).has_value());
  auto debug = logs.with_message("no pointer shape available");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].field("err"), "DXGI_ERROR_MORE_DATA (os error 1)");
  EXPECT_EQ(p.script->shape_buffer_sizes, (std::vector<std::size_t>{262144, 262144, 262144}));
}
