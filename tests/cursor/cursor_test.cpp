// Pointer sampling: normalisation, visibility, spacing, and the three raw image types.
#include <gtest/gtest.h>

#include "cursor/cursor.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using capture::PointerSample;
using capture::PointerShapeData;
using capture::PointerShapeInfo;
using cursor::PointerSampler;
using test_support::LogCapture;

namespace {
const capture::CaptureRegion kRegion{0, 0, 1920, 1080};
const auto kOpened = std::chrono::steady_clock::time_point{} + 1000s;

PointerShapeData colour_shape(std::uint32_t w, std::uint32_t h) {
  PointerShapeData d;
  d.info = PointerShapeInfo{capture::kPointerColor, w, h, w * 4, 0, 0};
  d.bytes.assign(std::size_t{w} * h * 4, 0x7F);
  return d;
}

PointerSampler::ShapeReader reader(std::optional<PointerShapeData> data, int* calls = nullptr) {
  return [data, calls]() {
    if (calls) ++*calls;
    return data;
  };
}
}  // namespace

TEST(PointerPosition, NormalisedToFourDecimals) {
  struct Case {
    int x, y;
    double nx, ny;
  } cases[] = {{0, 0, 0.0, 0.0}, {1919, 1079, 1.0, 1.0}, {960, 540, 0.5003, 0.5005}};
  for (const auto& c : cases) {
    PointerSampler s(kOpened);
    s.sample(PointerSample{c.x, c.y, true, false}, kRegion, kOpened, reader(std::nullopt));
    auto u = s.take();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->t, "p");
    EXPECT_EQ(u->x, c.nx) << c.x;
    EXPECT_EQ(u->y, c.ny) << c.y;
    EXPECT_TRUE(u->v);
    EXPECT_FALSE(s.take().has_value());  // taken: none pending
  }
  // A one-pixel-wide region does not divide by zero.
  EXPECT_EQ(cursor::normalise_coordinate(0, 1), 0.0);
}

TEST(PointerPosition, OutsideTheRegionHasNoPositionAndIsInvisible) {
  for (auto [x, y] : {std::pair{-5, 300}, std::pair{1920, 300}, std::pair{10, 1080}, std::pair{10, -1}}) {
    PointerSampler s(kOpened);
    s.sample(PointerSample{x, y, true, false}, kRegion, kOpened, reader(std::nullopt));
    auto u = s.take();
    ASSERT_TRUE(u.has_value()) << x << "," << y;
    EXPECT_FALSE(u->x.has_value());
    EXPECT_FALSE(u->y.has_value());
    EXPECT_FALSE(u->v);
  }
  PointerSampler hidden(kOpened);
  hidden.sample(PointerSample{10, 10, false, false}, kRegion, kOpened, reader(std::nullopt));
  auto u = hidden.take();
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->x.has_value());
  EXPECT_FALSE(u->v);
}

TEST(PointerSpacing, PositionOnlyUpdatesAreSpacedAndShapeChangesAreNot) {
  PointerSampler s(kOpened);
  const auto t0 = kOpened + 1s;
  s.sample(PointerSample{100, 100, true, false}, kRegion, t0, reader(std::nullopt));
  ASSERT_TRUE(s.take().has_value());
  s.sample(PointerSample{200, 200, true, false}, kRegion, t0 + 5ms, reader(std::nullopt));
  EXPECT_FALSE(s.take().has_value()) << "5 ms after the last sample must be dropped";
  s.sample(PointerSample{300, 300, true, false}, kRegion, t0 + 9ms, reader(std::nullopt));
  auto third = s.take();
  ASSERT_TRUE(third.has_value()) << "9 ms after the last stored sample must be kept";
  EXPECT_EQ(third->x, cursor::normalise_coordinate(300, 1920));

  // Same position and visibility long after: nothing.
  s.sample(PointerSample{300, 300, true, false}, kRegion, t0 + 1s, reader(std::nullopt));
  EXPECT_FALSE(s.take().has_value());
  // Visibility alone is a change.
  s.sample(PointerSample{300, 300, false, false}, kRegion, t0 + 2s, reader(std::nullopt));
  EXPECT_TRUE(s.take().has_value());

  // A shape change 2 ms after the last sample is stored at once, even at the same position.
  int reads = 0;
  s.sample(PointerSample{300, 300, false, true}, kRegion, t0 + 2s + 2ms, reader(colour_shape(2, 2), &reads));
  auto shaped = s.take();
  ASSERT_TRUE(shaped.has_value());
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(shaped->shape.has_value());
}

TEST(PointerSpacing, FirstSampleRightAfterOpeningIsKeptAndUntakenUpdatesAreReplaced) {
  PointerSampler s(kOpened);
  s.sample(PointerSample{1, 1, true, false}, kRegion, kOpened, reader(std::nullopt));
  s.sample(PointerSample{2, 2, true, false}, kRegion, kOpened + 10ms, reader(std::nullopt));
  auto u = s.take();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->x, cursor::normalise_coordinate(2, 1920));
}

TEST(PointerShape, MonochromeTruthTableAndHalfHeight) {
  // 8 x 4 (two mask rows each), one byte per line: pixels 0..3 cover the four AND/XOR combinations.
  PointerShapeInfo info{capture::kPointerMonochrome, 8, 4, 1, 0, 0};
  std::vector<std::uint8_t> bytes = {0b00110000, 0xFF, 0b01010000, 0x00};
  auto img = cursor::shape_to_rgba(bytes, info);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->height, 2u);
  ASSERT_EQ(img->pixels.size(), 8u * 2 * 4);
  auto px = [&](int i) { return std::vector<std::uint8_t>(img->pixels.begin() + i * 4, img->pixels.begin() + i * 4 + 4); };
  EXPECT_EQ(px(0), (std::vector<std::uint8_t>{0, 0, 0, 255}));        // AND 0, XOR 0: black
  EXPECT_EQ(px(1), (std::vector<std::uint8_t>{255, 255, 255, 255}));  // AND 0, XOR 1: white
  EXPECT_EQ(px(2), (std::vector<std::uint8_t>{0, 0, 0, 0}));          // AND 1, XOR 0: transparent
  EXPECT_EQ(px(3), (std::vector<std::uint8_t>{255, 255, 255, 255}));  // AND 1, XOR 1: inversion as white
  EXPECT_EQ(px(8), (std::vector<std::uint8_t>{0, 0, 0, 0}));          // second row: AND all set, XOR 0
}

TEST(PointerShape, Monochrome32x64GivesA32x32ImageThroughTheSampler) {
  PointerShapeData d;
  d.info = PointerShapeInfo{capture::kPointerMonochrome, 32, 64, 4, -1, 3};
  d.bytes.assign(64 * 4, 0xAA);
  PointerSampler s(kOpened);
  s.sample(PointerSample{5, 5, true, true}, kRegion, kOpened, reader(d));
  auto u = s.take();
  ASSERT_TRUE(u.has_value() && u->shape.has_value());
  EXPECT_EQ(u->shape->w, 32u);
  EXPECT_EQ(u->shape->h, 32u);
  EXPECT_EQ(u->shape->hx, 0u);  // hotspot (-1, 3) -> (0, 3)
  EXPECT_EQ(u->shape->hy, 3u);
  EXPECT_EQ(u->shape->rgba.size(), 5464u);  // Base64 of 4,096 bytes
  auto img = cursor::shape_to_rgba(d.bytes, d.info);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->pixels.size(), 4096u);
}

TEST(PointerShape, ColourAndMaskedColourPixels) {
  std::vector<std::uint8_t> bgra = {10, 20, 30, 40, 1, 2, 3, 0};
  auto colour = cursor::shape_to_rgba(bgra, PointerShapeInfo{capture::kPointerColor, 2, 1, 8, 0, 0});
  ASSERT_TRUE(colour.has_value());
  EXPECT_EQ(colour->pixels, (std::vector<std::uint8_t>{30, 20, 10, 40, 3, 2, 1, 0}));  // alpha kept

  auto masked = cursor::shape_to_rgba(bgra, PointerShapeInfo{capture::kPointerMaskedColor, 2, 1, 8, 0, 0});
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ(masked->pixels, (std::vector<std::uint8_t>{255, 255, 255, 255, 3, 2, 1, 255}));
}

TEST(PointerShape, SizeLimit) {
  LogCapture logs;
  PointerSampler s(kOpened);
  s.sample(PointerSample{5, 5, true, true}, kRegion, kOpened, reader(colour_shape(256, 256)));
  auto ok = s.take();
  ASSERT_TRUE(ok.has_value() && ok->shape.has_value());
  EXPECT_EQ(ok->shape->w, 256u);
  EXPECT_TRUE(logs.with_message("refusing an implausibly large cursor").empty());

  s.sample(PointerSample{6, 6, true, true}, kRegion, kOpened + 1s, reader(colour_shape(257, 256)));
  auto refused = s.take();
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->shape.has_value());
  EXPECT_TRUE(refused->x.has_value());  // position still updated
  auto debug = logs.with_message("refusing an implausibly large cursor");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].target, "velkarion_connect_agent::cursor");
  EXPECT_EQ(debug[0].field("width"), "257");
  EXPECT_EQ(debug[0].field("height"), "256");

  // w * h overflowing 32 bits counts as too large, and so do empty images.
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(cursor::shape_to_rgba(none, PointerShapeInfo{capture::kPointerColor, 65536, 65537, 0, 0, 0}));
  EXPECT_FALSE(cursor::shape_to_rgba(none, PointerShapeInfo{capture::kPointerColor, 0, 4, 0, 0, 0}));
  EXPECT_FALSE(cursor::shape_to_rgba(none, PointerShapeInfo{capture::kPointerColor, 4, 0, 0, 0, 0}));
}

TEST(PointerShape, ShortDataSmallPitchAndUnknownTypesAreRefused) {
  struct Case {
    const char* name;
    PointerShapeInfo info;
    std::size_t bytes;
  } cases[] = {
      {"colour: too few bytes", {capture::kPointerColor, 4, 4, 16, 0, 0}, 63},
      {"colour: pitch smaller than a row", {capture::kPointerColor, 4, 4, 12, 0, 0}, 64},
      {"masked: pitch smaller than a row", {capture::kPointerMaskedColor, 4, 4, 4, 0, 0}, 16},
      {"monochrome: too few bytes", {capture::kPointerMonochrome, 32, 64, 4, 0, 0}, 255},
      {"monochrome: pitch smaller than a row", {capture::kPointerMonochrome, 32, 64, 1, 0, 0}, 256},
      {"unknown type", {3, 4, 4, 16, 0, 0}, 64},
  };
  for (const auto& c : cases) {
    // Exactly the bytes given, so reading past them would be caught under AddressSanitizer.
    std::vector<std::uint8_t> bytes(c.bytes, 0x11);
    EXPECT_FALSE(cursor::shape_to_rgba(bytes, c.info).has_value()) << c.name;
  }
  // A pitch wider than the row is fine: the padding is skipped.
  std::vector<std::uint8_t> padded(2 * 12, 0);
  padded[12 + 2] = 99;  // second row, first pixel's red
  auto img = cursor::shape_to_rgba(padded, PointerShapeInfo{capture::kPointerColor, 2, 2, 12, 0, 0});
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->pixels[8], 99);
}

TEST(PointerShape, Base64Vectors) {
  auto enc = [](std::string s) {
    return cursor::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
  const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(cursor::base64_encode(high), "+/+/");
}
