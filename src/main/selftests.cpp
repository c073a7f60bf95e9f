#include "main/selftests.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "main/selftest_format.h"

namespace app {
namespace pw = platform::windows;
using std::chrono::nanoseconds;

namespace {

// What a fixed 30 frames a second would encode over the capture test's 5 seconds.
constexpr int kFixedRateFrames = 150;

void print_to_stdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // The person watching moves windows while the test runs: every line shows at once.
  std::fflush(stdout);
}

std::uint64_t side(std::int32_t low, std::int32_t high) {
  const std::int64_t d = std::int64_t{high} - low;
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

struct CaptureCounters {
  std::uint64_t frames = 0;
  std::uint64_t idle = 0;
  std::uint64_t pointer_only = 0;
  std::uint64_t dirty_rects = 0;
  std::uint64_t moved = 0;
  std::uint64_t dirty_area = 0;
  nanoseconds worst_wait{0};
};

struct EncodeCounters {
  std::uint64_t samples = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t idle = 0;
  std::uint64_t encode_calls = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::size_t> first_sample;
  nanoseconds total_encode{0};
  nanoseconds worst_encode{0};
  bool valid = true;
};

}  // namespace

common::Status run_capture_test(const pw::Backend& backend, const ReportLine& print) {
  auto displays = pw::list_displays(backend);
  if (!displays) return std::move(displays).error();
  print(fmt::format("displays detected: {}", displays->size()));

  auto opened = capture::open_display(*backend.capture, 0);
  if (!opened) return std::move(opened).error();
  capture::DesktopDuplicator& dup = *opened;
  const capture::CaptureRegion region = dup.region();
  print(fmt::format("capturing display 0: {}x{} at ({}, {})", region.width, region.height, region.left, region.top));
  print("move the mouse or drag a window for 5 seconds...");
  print("");

  CaptureCounters c;
  encoder::Clock& clock = *backend.clock;
  const auto start = clock.now();
  while (clock.now() - start < kCaptureTestLength) {
    const auto before = clock.now();
    auto acquired = capture::acquire_frame(dup, kCaptureTestWait);
    c.worst_wait = std::max(c.worst_wait, nanoseconds(clock.now() - before));
    if (!acquired) return std::move(acquired).error();
    if (!*acquired) {
      ++c.idle;
      continue;
    }
    const capture::CapturedFrame& frame = **acquired;
    ++c.frames;
    if (frame.dirty_rects.empty() && frame.move_rects.empty()) {
      ++c.pointer_only;
    } else {
      c.dirty_rects += frame.dirty_rects.size();
      c.moved += frame.move_rects.size();
      for (const auto& r : frame.dirty_rects) c.dirty_area += side(r.left, r.right) * side(r.top, r.bottom);
    }
    capture::release_frame(dup);
  }

  const double screen = static_cast<double>(side(0, region.width)) * static_cast<double>(side(0, region.height));
  const double damage = screen > 0 ? static_cast<double>(c.dirty_area) / screen : 0.0;
  print(fmt::format("frames with changes : {}", c.frames));
  print(fmt::format("idle timeouts       : {}   (each one cost no CPU and no bandwidth)", c.idle));
  print(fmt::format("pointer-only frames : {}   (correctly skipped)", c.pointer_only));
  print(fmt::format("dirty rectangles    : {}", c.dirty_rects));
  print(fmt::format("moved regions       : {}", c.moved));
  print(fmt::format("worst acquire wait  : {}", format_duration(c.worst_wait)));
  print(fmt::format("damage total        : {:.2f} full screens over 5s", damage));
  print("");
  print(fmt::format("  A fixed 30fps capture would encode  : {} full frames", kFixedRateFrames));
  print(fmt::format("  Damage-based encoding actually needs: {:.2f} full frames", damage));
  if (damage > 0) print(fmt::format("  Saving on this desktop              : {:.0f}x", kFixedRateFrames / damage));
  return common::ok();
}

namespace {

// Everything the encoder self-test holds, given back in a fixed order on every way out: the encoder
// is shut down (end of stream, drain) before the converter, the encoder object and the capture go.
struct EncodeTestState {
  std::optional<capture::DesktopDuplicator> duplicator;
  pw::EncodeChain chain;

  EncodeTestState() = default;
  EncodeTestState(const EncodeTestState&) = delete;
  EncodeTestState& operator=(const EncodeTestState&) = delete;
  ~EncodeTestState() { release(); }
  void release() {
    if (chain.encoder) encoder::shutdown_encoder(*chain.encoder);
    chain.converter.reset();
    chain.encoder.reset();
    duplicator.reset();
  }
};

common::Status encode_loop(EncodeTestState& s, encoder::Clock& clock, std::chrono::steady_clock::time_point start,
                           EncodeCounters& c) {
  capture::DesktopDuplicator& dup = *s.duplicator;
  while (clock.now() - start < kEncodeTestLength) {
    auto acquired = capture::acquire_frame(dup, kEncodeTestWait);
    if (!acquired) return std::move(acquired).error();
    if (!*acquired) {
      ++c.idle;
      continue;
    }
    const capture::CapturedFrame& frame = **acquired;
    if (frame.dirty_rects.empty() && frame.move_rects.empty()) {
      capture::release_frame(dup);
      continue;
    }
    // On an error the frame stays held; giving the capture back releases it.
    auto nv12 = color::convert(*s.chain.converter, frame.texture);
    if (!nv12) return std::move(nv12).error();
    const auto before = clock.now();
    auto encoded = encoder::encode_frame(*s.chain.encoder, pw::to_encoder_frame(*nv12), before - start);
    const nanoseconds took = clock.now() - before;
    if (!encoded) return std::move(encoded).error();
    ++c.encode_calls;
    c.total_encode += took;
    c.worst_encode = std::max(c.worst_encode, took);
    capture::release_frame(dup);

    for (const auto& sample : *encoded) {
      if (!c.first_sample) c.first_sample = sample.data.size();
      ++c.samples;
      if (sample.keyframe) ++c.keyframes;
      c.total_bytes += sample.data.size();
      if (!is_annex_b_sample(std::span<const std::uint8_t>(sample.data))) c.valid = false;
    }
  }
  return common::ok();
}

}  // namespace

common::Status run_encode_test(const pw::Backend& backend, const ReportLine& print) {
  EncodeTestState s;
  {
    auto opened = capture::open_display(*backend.capture, 0);
    if (!opened) return std::move(opened).error();
    s.duplicator.emplace(std::move(*opened));
  }
  const capture::CaptureRegion region = s.duplicator->region();
  // No downscaling: the even desktop size, at the starting bitrate of that size.
  const pw::EncodeSize size = pw::encode_size(region.width, region.height, false, 0);
  {
    auto chain = pw::build_encode_chain(backend, s.duplicator->device(), region.width, region.height, false, 0);
    if (!chain) return std::move(chain).error();
    s.chain = std::move(*chain);
  }
  const std::uint32_t target_kbps = size.bitrate / 1000;

  print("");
  print(fmt::format("resolution : {}x{}", size.width, size.height));
  print(fmt::format("encoder    : {}", s.chain.encoder->hardware ? "HARDWARE" : "software (no encode silicon found)"));
  print(fmt::format("target     : {} kbps", target_kbps));
  print("");
  print("move some windows around for 8 seconds...");
  print("");

  encoder::force_keyframe(*s.chain.encoder);
  encoder::Clock& clock = *backend.clock;
  const auto start = clock.now();
  EncodeCounters c;
  VCA_TRY_STATUS(encode_loop(s, clock, start, c));
  const double elapsed = std::chrono::duration<double>(clock.now() - start).count();

  // Latency is a property of an encode call: a call may return no sample (still buffered) or several.
  const nanoseconds average = c.encode_calls > 0 ? c.total_encode / static_cast<std::int64_t>(c.encode_calls)
                                                 : nanoseconds{0};
  const double bitrate_kbps = elapsed > 0 ? static_cast<double>(c.total_bytes) * 8.0 / elapsed / 1000.0 : 0.0;
  print(fmt::format("frames encoded   : {}", c.samples));
  print(fmt::format("keyframes        : {}", c.keyframes));
  print(fmt::format("idle periods     : {}   (nothing encoded, nothing sent)", c.idle));
  print(fmt::format("total output     : {:.1f} KB", static_cast<double>(c.total_bytes) / 1024.0));
  print(fmt::format("actual bitrate   : {:.0f} kbps   (target {} kbps)", bitrate_kbps, target_kbps));
  print(fmt::format("encode latency   : {} avg, {} worst", format_duration(average), format_duration(c.worst_encode)));
  print(fmt::format("first frame      : {:.1f} KB", static_cast<double>(c.first_sample.value_or(0)) / 1024.0));
  print(fmt::format("bitstream        : {}", c.valid ? "valid H.264 Annex-B" : "INVALID"));

  s.release();
  if (c.samples == 0) return common::Error("the encoder produced no output; the screen may have been entirely idle");
  if (!c.valid) return common::Error("the encoder produced data that is not valid H.264");
  return common::ok();
}

common::Status run_capture_test() { return run_capture_test(pw::system_backend(), print_to_stdout); }
common::Status run_encode_test() { return run_encode_test(pw::system_backend(), print_to_stdout); }

}  // namespace app
