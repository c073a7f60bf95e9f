#include "platform/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/log.h"

namespace platform::windows {

using Clock = std::chrono::steady_clock;

namespace {

// At least 2, then even: the converter and the encoder work on whole 2x2 chroma blocks.
std::uint32_t even_side(std::int64_t side) {
  side = std::max<std::int64_t>(side, 2);
  if (side % 2 != 0) ++side;
  return static_cast<std::uint32_t>(side);
}

std::int32_t saturate_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

encoder::Nv12Frame to_encoder_frame(const color::Nv12Frame& f) {
  encoder::Nv12Frame out;
  out.width = f.width;
  out.height = f.height;
  out.y = f.y;
  out.y_stride = static_cast<std::uint32_t>(f.y_stride);
  out.uv = f.uv;
  out.uv_stride = static_cast<std::uint32_t>(f.uv_stride);
  out.texture = f.native;
  return out;
}


EncodeSize encode_size(std::int32_t region_width, std::int32_t region_height, bool downscale_enabled,
                       std::uint32_t max_dimension) {
  EncodeSize s;
  s.input_width = even_side(region_width);
  s.input_height = even_side(region_height);
  s.width = s.input_width;
  s.height = s.input_height;
  const std::uint32_t longer = std::max(s.input_width, s.input_height);
  if (downscale_enabled && max_dimension < longer) {
    const double scale = static_cast<double>(max_dimension) / static_cast<double>(longer);
    s.width = even_side(saturate_to_i32(std::round(s.input_width * scale)));
    s.height = even_side(saturate_to_i32(std::round(s.input_height * scale)));
  }
  s.bitrate = starting_bitrate(std::uint64_t{s.width} * s.height);
  return s;
}

std::uint32_t starting_bitrate(std::uint64_t pixels) {
  if (pixels <= 409'600) return 2'000'000;
  if (pixels <= 1'000'000) return 3'500'000;
  if (pixels <= 2'100'000) return 6'000'000;
  return 10'000'000;
}

FrameDecision decide_frame(bool damaged, bool pending, Clock::time_point now, Clock::time_point last_encode) {
  const bool due = now - last_encode >= kFrameInterval;
  if (damaged) return due ? FrameDecision::Encode : FrameDecision::Defer;
  return pending && due ? FrameDecision::EncodePending : FrameDecision::Release;
}

std::chrono::nanoseconds frame_wait(std::chrono::nanoseconds limit, bool pending, Clock::time_point now,
                                    Clock::time_point last_encode) {
  if (!pending) return limit;
  // Capture waits in whole milliseconds (truncated), so the time left is rounded up: a wait that ends
  // just before the encode is due would cost a whole extra turn.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_encode + kFrameInterval - now);
  return std::clamp<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1), std::max<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(1)));
}

std::uint32_t clamp_bitrate(std::uint32_t bits_per_second) {
  return std::clamp(bits_per_second, kMinBitrate, kMaxBitrate);
}

bool downscale_changes(bool old_enabled, std::uint32_t old_max, bool new_enabled, std::uint32_t new_max) {
  if (!old_enabled && !new_enabled) return false;
  if (old_enabled && new_enabled && old_max == new_max) return false;
  return true;
}

Backend system_backend() {
  Backend b;
  // The system capture platform lives for the whole process; the pipeline only borrows it.
  b.capture = std::shared_ptr<capture::CapturePlatform>(&capture::system_platform(), [](capture::CapturePlatform*) {});
  b.new_converter = [](capture::DeviceHandle device, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t w,
                       std::uint32_t h) { return color::new_converter(device, in_w, in_h, w, h); };
  b.encoder = encoder::system_platform();
  b.clock = encoder::steady_clock();
  return b;
}

common::Result<EncodeChain> build_encode_chain(const Backend& backend, capture::DeviceHandle device,
                                               std::int32_t width, std::int32_t height, bool downscale_enabled,
                                               std::uint32_t max_dimension) {
  const EncodeSize size = encode_size(width, height, downscale_enabled, max_dimension);
  auto converter = backend.new_converter(device, size.input_width, size.input_height, size.width, size.height);
  if (!converter) return std::move(converter).error();
  encoder::EncoderSettings settings{size.width, size.height, kEncodeFps, size.bitrate};
  // On failure the converter just made goes with this scope.
  auto enc = encoder::open_encoder(backend.encoder, backend.clock, encoder::Device{device.native}, settings);
  if (!enc) return std::move(enc).error();
  return EncodeChain{std::move(*converter), std::move(*enc)};
}

struct VideoPipeline::State {
  std::optional<capture::DesktopDuplicator> duplicator;
  EncodeChain chain;
  cursor::PointerSampler pointer;
  bool downscale_enabled = false;
  std::uint32_t max_dimension = 0;
  Clock::time_point last_encode;
  // A changed frame was given back unencoded (too early); the next due turn encodes the desktop.
  bool pending_damage = false;
  Clock::time_point start;
  CaptureRegion region;
  std::uint32_t display_index = 0;

  explicit State(Clock::time_point opened) : pointer(opened) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The duplication goes first (a held frame is given back), then the converter, then the encoder
  // (its shutdown), then the pending pointer update with the sampler.
  ~State() {
    duplicator.reset();
    chain.converter.reset();
    chain.encoder.reset();
  }
};

common::Result<std::unique_ptr<VideoPipeline::State>> VideoPipeline::open_state(const Backend& backend,
                                                                                std::uint32_t index,
                                                                                Clock::time_point start,
                                                                                bool downscale_enabled,
                                                                                std::uint32_t max_dimension) {
  auto duplicator = capture::open_display(*backend.capture, index);
  if (!duplicator) return std::move(duplicator).error();
  const CaptureRegion region = duplicator->region();
  auto chain = build_encode_chain(backend, duplicator->device(), region.width, region.height, downscale_enabled,
                                  max_dimension);
  if (!chain) return std::move(chain).error();

  const Clock::time_point now = backend.clock->now();
  auto state = std::make_unique<VideoPipeline::State>(now);
  state->duplicator.emplace(std::move(*duplicator));
  state->chain = std::move(*chain);
  state->downscale_enabled = downscale_enabled;
  state->max_dimension = max_dimension;
  // As if the last encode were a whole interval ago: the first changed frame is encoded at once.
  state->last_encode = now - kFrameInterval;
  state->start = start;
  state->region = region;
  state->display_index = index;
  return state;
}

VideoPipeline::VideoPipeline(Backend backend, std::unique_ptr<State> state)
    : backend_(std::move(backend)), state_(std::move(state)) {}

VideoPipeline::~VideoPipeline() = default;

common::Result<std::unique_ptr<VideoPipeline>> open_pipeline(const Backend& backend, std::uint32_t index,
                                                             Clock::time_point start, bool downscale_enabled,
                                                             std::uint32_t max_dimension) {
  auto state = VideoPipeline::open_state(backend, index, start, downscale_enabled, max_dimension);
  if (!state) return std::move(state).error();
  return std::unique_ptr<VideoPipeline>(new VideoPipeline(backend, std::move(*state)));
}

common::Result<std::unique_ptr<VideoPipeline>> open_pipeline(std::uint32_t index, Clock::time_point start,
                                                             bool downscale_enabled, std::uint32_t max_dimension) {
  return open_pipeline(system_backend(), index, start, downscale_enabled, max_dimension);
}

common::Result<std::vector<DisplayInfo>> list_displays(const Backend& backend) {
  auto outputs = capture::enumerate_outputs(*backend.capture);
  if (!outputs) return std::move(outputs).error();
  std::vector<DisplayInfo> out;
  out.reserve(outputs->size());
  for (const auto& o : *outputs) out.push_back(capture::to_display_info(o));
  return out;
}

common::Result<std::vector<DisplayInfo>> list_displays() { return list_displays(system_backend()); }

common::Status VideoPipeline::rebuild_encode_chain() {
  State& s = *state_;
  const CaptureRegion region = s.duplicator->region();
  auto chain = build_encode_chain(backend_, s.duplicator->device(), region.width, region.height, s.downscale_enabled,
                                  s.max_dimension);
  if (!chain) return std::move(chain).error();
  // The old converter, then the old encoder (its shutdown), before the new ones take their place.
  s.chain.converter.reset();
  s.chain.encoder.reset();
  s.chain = std::move(*chain);
  s.region = region;
  s.last_encode = backend_.clock->now() - kFrameInterval;
  // The first changed frame on the new chain is encoded at once and carries the whole picture.
  s.pending_damage = false;
  VCA_INFO(kLogTarget, "capture geometry changed; encode pipeline rebuilt", {"width", region.width},
           {"height", region.height});
  return common::ok();
}

CaptureRegion VideoPipeline::capture_region() const { return state_->region; }

common::Result<std::vector<EncodedFrame>> VideoPipeline::next_frame(std::chrono::nanoseconds wait) {
  State& s = *state_;
  capture::DesktopDuplicator& dup = *s.duplicator;
  auto acquired = capture::acquire_frame(dup, wait);
  if (!acquired) return std::move(acquired).error();
  const bool damaged = *acquired && (!(*acquired)->dirty_rects.empty() || !(*acquired)->move_rects.empty());

  if (dup.region() != s.region) {
    // Duplication was made again on a new desktop size: this frame belongs to no chain yet, and what
    // was pending is covered by the first frame of the new chain. The chain is rebuilt when a frame
    // shows the new size.
    s.pending_damage = false;
    if (!*acquired) return std::vector<EncodedFrame>{};
    capture::release_frame(dup);
    VCA_TRY_STATUS(rebuild_encode_chain());
    return std::vector<EncodedFrame>{};
  }

  if (*acquired && (*acquired)->pointer) {
    s.pointer.sample(*(*acquired)->pointer, s.region, backend_.clock->now(),
                     [&dup] { return capture::read_pointer_shape(dup); });
  }

  const Clock::time_point now = backend_.clock->now();
  switch (decide_frame(damaged, s.pending_damage, now, s.last_encode)) {
    case FrameDecision::Release:
      // Given back at once so the next desktop frame can be presented.
      capture::release_frame(dup);
      return std::vector<EncodedFrame>{};
    case FrameDecision::Defer: {
      // The duplicated image cannot be read once given back: it is kept first (a GPU copy on Windows).
      auto kept = capture::keep_frame(dup);
      capture::release_frame(dup);
      // Without a copy nothing is pending: the change reaches the viewer with the next damaged frame,
      // whose picture holds the whole desktop. One failed allocation must not end the video.
      if (!kept)
        VCA_WARN(kLogTarget, "could not keep the skipped frame; it will show with the next change",
                 {"err", kept.error()});
      s.pending_damage = static_cast<bool>(kept);
      return std::vector<EncodedFrame>{};
    }
    case FrameDecision::EncodePending: {
      auto surface = capture::current_surface(dup);
      if (!surface) return std::move(surface).error();
      // The picture cannot be read until the duplication is made again; the next acquisition does that.
      if (!*surface) return std::vector<EncodedFrame>{};
      auto encoded = encode(**surface, now);
      if (encoded) s.pending_damage = false;
      return encoded;
    }
    case FrameDecision::Encode: {
      // On an error the frame stays held and the next acquisition gives it back.
      auto encoded = encode((*acquired)->texture, now);
      if (!encoded) return encoded;
      // This frame holds the whole current desktop, so whatever was pending travels with it.
      s.pending_damage = false;
      capture::release_frame(dup);
      return encoded;
    }
  }
  return std::vector<EncodedFrame>{};
}

common::Result<std::vector<EncodedFrame>> VideoPipeline::encode(const capture::Surface& surface, Clock::time_point now) {
  State& s = *state_;
  auto nv12 = color::convert(*s.chain.converter, surface);
  if (!nv12) return std::move(nv12).error();
  auto encoded = encoder::encode_frame(*s.chain.encoder, to_encoder_frame(*nv12), now - s.start);
  if (!encoded) return std::move(encoded).error();
  s.last_encode = backend_.clock->now();
  return std::move(*encoded);
}

std::chrono::nanoseconds VideoPipeline::frame_wait(std::chrono::nanoseconds limit) const {
  return platform::windows::frame_wait(limit, state_->pending_damage, backend_.clock->now(), state_->last_encode);
}

std::optional<PointerUpdate> VideoPipeline::take_pointer_update() { return state_->pointer.take(); }

common::Status VideoPipeline::request_keyframe() {
  encoder::force_keyframe(*state_->chain.encoder);
  return common::ok();
}

common::Status VideoPipeline::set_bitrate(std::uint32_t bits_per_second) {
  return encoder::set_bitrate(*state_->chain.encoder, clamp_bitrate(bits_per_second));
}

common::Status VideoPipeline::set_downscale(bool enabled, std::uint32_t max_dimension) {
  State& s = *state_;
  if (!downscale_changes(s.downscale_enabled, s.max_dimension, enabled, max_dimension)) return common::ok();
  s.downscale_enabled = enabled;
  s.max_dimension = max_dimension;
  return rebuild_encode_chain();
}

common::Result<std::vector<DisplayInfo>> VideoPipeline::displays() const { return list_displays(backend_); }

std::uint32_t VideoPipeline::display_index() const { return state_->display_index; }

common::Status VideoPipeline::switch_display(std::uint32_t index) {
  State& s = *state_;
  if (index == s.display_index) return common::ok();
  auto listed = list_displays(backend_);
  if (!listed) return std::move(listed).error();
  const bool exists =
      std::any_of(listed->begin(), listed->end(), [&](const DisplayInfo& d) { return d.index == index; });
  if (!exists) return common::make_error("display {} does not exist; this machine has {}", index, listed->size());

  auto opened = open_state(backend_, index, s.start, s.downscale_enabled, s.max_dimension);
  if (!opened) return std::move(opened).error().context(fmt::format("switching to display {}", index));
  // The new display is open before the old one is let go; the old pending pointer update goes with it.
  std::unique_ptr<State> old = std::exchange(state_, std::move(*opened));
  old.reset();
  VCA_INFO(kLogTarget, "switched to another display", {"display_index", index}, {"width", state_->region.width},
           {"height", state_->region.height});
  return common::ok();
}

}  // namespace platform::windows
