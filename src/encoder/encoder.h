// The H.264 encoder: picks an encoder transform (hardware first, software otherwise), tunes it for
// low-latency streaming and turns NV12 pictures into Annex-B access units. One encoder belongs to one
// thread (the capture thread or the encoder self-test); nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "encoder/transform.h"

namespace encoder {

inline constexpr const char* kLogTarget = "velkarion_connect_agent::encoder";

struct EncoderSettings {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;  // bits per second; the current target once the encoder is open
};

struct EncodedFrame {
  std::vector<uint8_t> data;  // Annex-B bytes, as the encoder wrote them
  std::chrono::nanoseconds time{0};
  bool keyframe = false;
};

// The monotonic clock of the hardware wait, injectable so tests need not sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};
std::shared_ptr<Clock> steady_clock();

struct H264Encoder {
  EncoderSettings settings;
  std::unique_ptr<CodecApi> codec_api;
  std::unique_ptr<EventGenerator> event_generator;
  uint64_t frames_submitted = 0;
  std::unique_ptr<Transform> transform;
  uint32_t pending_need_input = 0;
  uint32_t pending_have_output = 0;
  bool output_provides_samples = false;
  bool hardware = false;

  std::shared_ptr<Platform> platform;
  std::shared_ptr<Clock> clock;
  bool shut_down = false;

  H264Encoder() = default;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;
  // Dropping the encoder ends the stream and shuts the platform down (shutdown_encoder).
  ~H264Encoder();
};

// Starts the platform, selects and configures a transform, tunes it and starts streaming.
common::Result<std::unique_ptr<H264Encoder>> open_encoder(const Device& device, const EncoderSettings& settings);
// The same over a given platform and clock (tests use fakes).
common::Result<std::unique_ptr<H264Encoder>> open_encoder(std::shared_ptr<Platform> platform,
                                                          std::shared_ptr<Clock> clock, const Device& device,
                                                          const EncoderSettings& settings);

// Submits one picture (time: since the caller's origin) and returns every output that became
// available, possibly none.
common::Result<std::vector<EncodedFrame>> encode_frame(H264Encoder& encoder, const Nv12Frame& frame,
                                                       std::chrono::nanoseconds time);

// Asks for a keyframe on the next output; a refusal is only logged.
void force_keyframe(H264Encoder& encoder);

// Sets a new target bitrate (the caller clamps it): nothing when it equals the current one; otherwise
// the mean-bitrate property is set (an encoder without codec properties skips that), the change is
// logged and stored. A refused property leaves the stored bitrate unchanged and returns "setting the
// encoder bitrate" over the platform error.
common::Status set_bitrate(H264Encoder& encoder, uint32_t bitrate);

// Ends streaming and releases the transform; every failure is ignored. Runs once: the destructor
// does nothing afterwards.
void shutdown_encoder(H264Encoder& encoder);

// Internal steps, exposed for the tests.
common::Status set_output_type(Transform& transform, const EncoderSettings& settings);
common::Status pump_events(H264Encoder& encoder);
common::Result<std::optional<EncodedFrame>> drain_output(H264Encoder& encoder);

// 2 x bitrate, or 4,294,967,295 when that does not fit in 32 bits.
uint32_t max_bitrate_for(uint32_t bitrate);

}  // namespace encoder
