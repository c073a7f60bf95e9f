// BGRA -> NV12 conversion with libyuv: the size contract, colour values, scaling, and that odd or
// unaligned sources are never read outside (run under the asan preset to prove the last).
#include <gtest/gtest.h>

#include <cstdlib>

#include "color/color.h"

namespace {

struct Yuv {
  int y, u, v;
};

// BT.601 limited range, the matrix libyuv's ARGB conversions use.
Yuv expected(int r, int g, int b) {
  return Yuv{(66 * r + 129 * g + 25 * b + 128) / 256 + 16, (-38 * r - 74 * g + 112 * b + 128) / 256 + 128,
             (112 * r - 94 * g - 18 * b + 128) / 256 + 128};
}

// A BGRA image of exactly stride * (h - 1) + w * 4 bytes: nothing after the last pixel.
struct Image {
  std::vector<std::uint8_t> bytes;
  capture::Surface surface;
};
Image solid(int w, int h, std::size_t stride, int r, int g, int b) {
  Image img;
  img.bytes.assign(stride * (h - 1) + std::size_t(w) * 4, 0xEE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.bytes.data() + y * stride + x * 4;
      p[0] = static_cast<std::uint8_t>(b);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(r);
      p[3] = 255;
    }
  }
  img.surface = capture::Surface{nullptr, img.bytes.data(), w, h, stride};
  return img;
}

void expect_solid(const color::Nv12Frame& f, Yuv want) {
  int worst = 0;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) worst = std::max(worst, std::abs(f.y[y * f.y_stride + x] - want.y));
  for (std::uint32_t y = 0; y < f.height / 2; ++y) {
    for (std::uint32_t x = 0; x < f.width / 2; ++x) {
      worst = std::max(worst, std::abs(f.uv[y * f.uv_stride + 2 * x] - want.u));
      worst = std::max(worst, std::abs(f.uv[y * f.uv_stride + 2 * x + 1] - want.v));
    }
  }
  // libyuv's chroma rounds a little low (2 levels), its bilinear chroma scaling one more.
  EXPECT_LE(worst, 3) << "want Y " << want.y << " U " << want.u << " V " << want.v << "; got Y " << int(f.y[0])
                      << " U " << int(f.uv[0]) << " V " << int(f.uv[1]);
}

}  // namespace

TEST(ColorSizes, OnlyEvenSizesOfAtLeastTwoAreAccepted) {
  struct Case {
    std::uint32_t iw, ih, w, h;
    bool ok;
  } cases[] = {{1920, 1080, 1280, 720, true}, {2, 2, 2, 2, true},     {1365, 768, 1366, 768, false},
               {1366, 768, 1366, 767, false}, {0, 768, 2, 2, false},  {2, 2, 1, 2, false},
               {16384, 2, 2, 2, true},        {16386, 2, 2, 2, false}};
  for (const auto& c : cases) {
    auto conv = color::new_converter({}, c.iw, c.ih, c.w, c.h);
    EXPECT_EQ(conv.has_value(), c.ok) << c.iw << "x" << c.ih << " -> " << c.w << "x" << c.h;
  }
}

TEST(ColorConvert, Solid1080pFrameScalesTo720p) {
  Image img = solid(1920, 1080, 1920 * 4, 200, 100, 50);
  auto conv = color::new_converter({}, 1920, 1080, 1280, 720);
  ASSERT_TRUE(conv.has_value());
  auto f = color::convert(**conv, img.surface);
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_EQ(f->width, 1280u);
  EXPECT_EQ(f->height, 720u);
  EXPECT_EQ(f->native, nullptr);
  expect_solid(*f, expected(200, 100, 50));
}

TEST(ColorConvert, EqualSizesOnlyConvert) {
  Image img = solid(640, 480, 640 * 4, 255, 0, 0);
  auto conv = color::new_converter({}, 640, 480, 640, 480);
  ASSERT_TRUE(conv.has_value());
  auto f = color::convert(**conv, img.surface);
  ASSERT_TRUE(f.has_value());
  expect_solid(*f, expected(255, 0, 0));
  // Converting again overwrites the same picture.
  Image blue = solid(640, 480, 640 * 4, 0, 0, 255);
  auto g = color::convert(**conv, blue.surface);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->y, f->y);
  expect_solid(*g, expected(0, 0, 255));
}

TEST(ColorConvert, OddAndUnalignedSourcesStayInsideTheImage) {
  struct Case {
    int w, h;
    std::size_t stride;
    std::uint32_t iw, ih, ow, oh;
  } cases[] = {
      {1365, 767, 1365 * 4, 1366, 768, 1366, 768},    // odd desktop read at the rounded-up size
      {1365, 767, 1365 * 4 + 3, 1366, 768, 854, 480},  // and an unaligned pitch, scaled
      {1, 1, 4, 2, 2, 2, 2},                          // a single pixel
      {642, 482, 642 * 4 + 1, 640, 480, 320, 240},     // larger than the input size: only its corner is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
    Image img = solid(c.w, c.h, c.stride, 30, 180, 90);
    auto conv = color::new_converter({}, c.iw, c.ih, c.ow, c.oh);
    ASSERT_TRUE(conv.has_value());
    auto f = color::convert(**conv, img.surface);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    expect_solid(*f, expected(30, 180, 90));
  }
}

TEST(ColorConvert, UnusableSurfacesAreRefusedAndTheConverterStaysUsable) {
  auto conv = color::new_converter({}, 4, 4, 4, 4);
  ASSERT_TRUE(conv.has_value());
  std::vector<std::uint8_t> px(64, 0);
  EXPECT_FALSE(color::convert(**conv, capture::Surface{nullptr, nullptr, 4, 4, 16}).has_value());
  EXPECT_FALSE(color::convert(**conv, capture::Surface{nullptr, px.data(), 4, 4, 12}).has_value());
  EXPECT_FALSE(color::convert(**conv, capture::Surface{nullptr, px.data(), 0, 4, 16}).has_value());
  EXPECT_TRUE(color::convert(**conv, capture::Surface{nullptr, px.data(), 4, 4, 16}).has_value());
}
