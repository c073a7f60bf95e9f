#include "encoder/encoder.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "common/log.h"

namespace encoder {

namespace {

using namespace std::chrono_literals;

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

// A list of labels as a log field shows it: ["a", "b"].
std::string label_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += '"' + labels[i] + '"';
  }
  return out + "]";
}

MediaType input_type(const EncoderSettings& settings) {
  MediaType type;
  type.subtype = Subtype::NV12;
  type.width = settings.width;
  type.height = settings.height;
  type.fps = settings.fps;
  return type;
}

// Steps 5 to 8 of trying one candidate: attributes, device manager, output type, input type. A failure
// rejects the candidate.
common::Status configure_candidate(Transform& transform, Platform& platform, const Device& device,
                                   const EncoderSettings& settings, bool hardware) {
  if (transform.has_attributes()) {
    if (hardware) {
      // An asynchronous transform refuses every call until it is unlocked.
      if (auto s = transform.set_async_unlock(); !s)
        return std::move(s).error().context("unlocking the async transform");
    }
    (void)transform.set_low_latency();  // a hint only; transforms without it still work
  }

  auto manager = platform.create_device_manager();
  if (!manager) return std::move(manager).error().context("MFCreateDXGIDeviceManager");
  if (!*manager) return common::Error("no DXGI device manager was created");
  if (auto s = (*manager)->reset_device(device); !s) return std::move(s).error().context("ResetDevice");
  if (auto s = transform.send_message(Message::SetD3DManager, manager->get()); !s) {
    VCA_DEBUG(kLogTarget, "encoder declined the D3D manager; frames will go via system memory",
              {"err", s.error()});
  }
  // The transform keeps its own reference to the manager when it took it.
  manager->reset();

  // The output type must come first: encoders derive their accepted inputs from it.
  VCA_TRY_STATUS(set_output_type(transform, settings));
  if (auto s = transform.set_input_type(input_type(settings)); !s)
    return std::move(s).error().context("SetInputType: the encoder rejected NV12 at this resolution");
  return common::ok();
}

struct Tuning {
  const char* label;
  CodecProperty property;
  CodecValue value;
};

void apply_tuning(CodecApi& api, uint32_t bitrate) {
  const Tuning table[] = {
      {"low-delay-vbr", CodecProperty::RateControlMode, uint32_t{4}},
      {"mean-bitrate", CodecProperty::MeanBitRate, bitrate},
      {"max-bitrate", CodecProperty::MaxBitRate, max_bitrate_for(bitrate)},
      {"low-latency", CodecProperty::LowLatency, true},
      {"realtime", CodecProperty::RealTime, true},
      {"no-b-frames", CodecProperty::BPictureCount, int32_t{0}},
      {"infinite-gop", CodecProperty::GopSize, uint32_t{0xFFFFFFFFu}},
      {"single-slice", CodecProperty::NumWorkerThreads, int32_t{0}},
  };
  std::vector<std::string> applied, skipped;
  for (const auto& t : table) {
    if (api.set_value(t.property, t.value))
      applied.emplace_back(t.label);
    else
      skipped.emplace_back(t.label);
  }
  VCA_INFO(kLogTarget, "encoder tuning applied", {"applied", label_list(applied)}, {"skipped", label_list(skipped)});
}

// Gives up a selected transform whose start failed: nothing was streamed, so no stream messages are
// sent; the transform is released and the platform start is paired with its shutdown.
void abandon(H264Encoder& encoder) {
  encoder.shut_down = true;
  encoder.event_generator.reset();
  encoder.codec_api.reset();
  encoder.transform.reset();
  encoder.platform->shutdown();
}

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

uint32_t max_bitrate_for(uint32_t bitrate) {
  const uint64_t doubled = uint64_t{bitrate} * 2;
  return doubled > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(doubled);
}

common::Status set_output_type(Transform& transform, const EncoderSettings& settings) {
  MediaType type;
  type.subtype = Subtype::H264;
  type.width = settings.width;
  type.height = settings.height;
  type.fps = settings.fps;
  type.avg_bitrate = settings.bitrate;
  type.baseline = true;
  return transform.set_output_type(type);
}

common::Result<std::unique_ptr<H264Encoder>> open_encoder(const Device& device, const EncoderSettings& settings) {
  return open_encoder(system_platform(), steady_clock(), device, settings);
}

common::Result<std::unique_ptr<H264Encoder>> open_encoder(std::shared_ptr<Platform> platform,
                                                          std::shared_ptr<Clock> clock, const Device& device,
                                                          const EncoderSettings& settings) {
  if (auto s = platform->startup(); !s) return std::move(s).error().context("MFStartup");

  std::unique_ptr<Transform> selected;
  std::string selected_name;
  bool selected_hardware = false;
  for (bool hardware : {true, false}) {
    auto candidates = platform->enumerate(hardware);
    if (!candidates) continue;  // an enumeration that fails is treated as an empty one
    for (auto& candidate : *candidates) {
      std::string name = candidate->friendly_name().value_or("unnamed");
      auto activated = candidate->activate();
      if (!activated || !*activated) {
        common::Error err = activated ? common::Error("the activation returned no transform")
                                      : std::move(activated).error();
        VCA_DEBUG(kLogTarget, "encoder could not be activated", {"encoder", name}, {"err", err});
        continue;
      }
      std::unique_ptr<Transform> transform = std::move(*activated);
      if (auto s = configure_candidate(*transform, *platform, device, settings, hardware); !s) {
        VCA_INFO(kLogTarget, "encoder does not work with this display's GPU; trying the next one",
                 {"encoder", name}, {"error", s.error().to_string()});
        candidate->shutdown_object();
        transform.reset();
        continue;
      }
      selected = std::move(transform);
      selected_name = std::move(name);
      selected_hardware = hardware;
      break;
    }
    // The candidates of this pass (the activation array) are freed here.
    if (selected) break;
  }
  if (!selected) {
    platform->shutdown();
    return common::make_error("no H.264 encoder on this system accepted the GPU driving this display ({}x{} at {} fps)",
                              settings.width, settings.height, settings.fps);
  }

  auto encoder = std::make_unique<H264Encoder>();
  encoder->settings = settings;
  encoder->transform = std::move(selected);
  encoder->hardware = selected_hardware;
  encoder->platform = platform;
  encoder->clock = std::move(clock);

  VCA_INFO(kLogTarget, "selected H.264 encoder", {"encoder", selected_name}, {"hardware", selected_hardware});
  if (!selected_hardware) {
    VCA_WARN(kLogTarget,
             fmt::format("no hardware H.264 encoder is available; falling back to software. Expect high CPU "
                         "use and reduced frame rates at {}x{}.",
                         settings.width, settings.height));
  }

  encoder->codec_api = encoder->transform->query_codec_api();
  if (!encoder->codec_api) {
    VCA_WARN(kLogTarget, "encoder does not expose ICodecAPI; latency and GOP tuning are unavailable");
  } else {
    apply_tuning(*encoder->codec_api, settings.bitrate);
  }

  auto info = encoder->transform->output_stream_info();
  if (!info) {
    abandon(*encoder);
    return std::move(info).error().context("GetOutputStreamInfo");
  }
  encoder->output_provides_samples = (info->flags & (kStreamProvidesSamples | kStreamCanProvideSamples)) != 0;

  if (selected_hardware) {
    encoder->event_generator = encoder->transform->query_event_generator();
    if (!encoder->event_generator) {
      abandon(*encoder);
      return common::Error("async transform does not expose an event generator");
    }
  }

  if (auto s = encoder->transform->send_message(Message::NotifyBeginStreaming, nullptr); !s) {
    abandon(*encoder);
    return std::move(s).error().context("NOTIFY_BEGIN_STREAMING");
  }
  if (auto s = encoder->transform->send_message(Message::NotifyStartOfStream, nullptr); !s) {
    // Streaming has begun: end it properly.
    shutdown_encoder(*encoder);
    return std::move(s).error().context("NOTIFY_START_OF_STREAM");
  }

  VCA_INFO(kLogTarget, "H.264 encoder ready", {"width", settings.width}, {"height", settings.height},
           {"fps", settings.fps}, {"bitrate_kbps", settings.bitrate / 1000}, {"hardware", selected_hardware});
  return encoder;
}

common::Status pump_events(H264Encoder& encoder) {
  if (!encoder.event_generator) return common::ok();
  for (;;) {
    PolledEvent event = encoder.event_generator->get_event_no_wait();
    switch (event.kind) {
      case PolledEvent::Kind::NoEvents:
        return common::ok();
      case PolledEvent::Kind::MultipleSubscribers:
        return common::Error("another component is already draining this encoder's events");
      case PolledEvent::Kind::ReadFailed:
        return common::Error(event.error.value_or(common::Error("no event was returned"))).context("GetEvent");
      case PolledEvent::Kind::TypeUnreadable:
        return common::Error(event.error.value_or(common::Error("the event type is unreadable")))
            .context("event GetType");
      case PolledEvent::Kind::Event:
        if (event.type == kEventNeedInput) {
          ++encoder.pending_need_input;
        } else if (event.type == kEventHaveOutput) {
          ++encoder.pending_have_output;
        } else if (event.type == kEventDrainComplete) {
          return common::ok();
        }
        break;
    }
  }
}

common::Result<std::optional<EncodedFrame>> drain_output(H264Encoder& encoder) {
  std::optional<uint32_t> buffer_size;
  if (!encoder.output_provides_samples) {
    auto info = encoder.transform->output_stream_info();
    if (!info) return std::move(info).error().context("GetOutputStreamInfo");
    buffer_size = std::max<uint32_t>(info->size, 1'048'576);
  }
  auto result = encoder.transform->process_output(buffer_size);
  if (!result) return std::move(result).error();

  switch (result->status) {
    case OutputResult::Status::StreamChange: {
      VCA_DEBUG(kLogTarget, "encoder output type changed; renegotiating");
      // The current settings hold the latest bitrate, so a renegotiation keeps a retargeted rate.
      VCA_TRY_STATUS(set_output_type(*encoder.transform, encoder.settings));
      return std::optional<EncodedFrame>{};
    }
    case OutputResult::Status::NeedMoreInput:
    case OutputResult::Status::NoSample:
      return std::optional<EncodedFrame>{};
    case OutputResult::Status::Sample:
      break;
  }

  EncodedFrame frame;
  frame.data = std::move(result->data);
  frame.keyframe = result->clean_point.value_or(0) != 0;
  if (result->time_hns && *result->time_hns > 0) {
    constexpr int64_t kMaxHns = std::numeric_limits<int64_t>::max() / 100;
    frame.time = std::chrono::nanoseconds(std::min(*result->time_hns, kMaxHns) * 100);
  }
  return std::optional<EncodedFrame>(std::move(frame));
}

common::Result<std::vector<EncodedFrame>> encode_frame(H264Encoder& encoder, const Nv12Frame& frame,
                                                       std::chrono::nanoseconds time) {
  const int64_t time_hns = time.count() / 100;
  const int64_t duration_hns = 10'000'000 / std::max<uint32_t>(encoder.settings.fps, 1);
  std::vector<EncodedFrame> outputs;

  auto drain_pending = [&]() -> common::Status {
    while (encoder.pending_have_output > 0) {
      --encoder.pending_have_output;
      auto drained = drain_output(encoder);
      if (!drained) return std::move(drained).error();
      if (*drained) outputs.push_back(std::move(**drained));
    }
    return common::ok();
  };

  if (!encoder.hardware) {
    VCA_TRY_STATUS(encoder.transform->process_input(frame, time_hns, duration_hns));
    ++encoder.frames_submitted;
    for (;;) {
      auto drained = drain_output(encoder);
      if (!drained) return std::move(drained).error();
      if (!*drained) break;
      outputs.push_back(std::move(**drained));
    }
    return outputs;
  }

  // A hardware transform asks for input by event; one that never does is wedged, and the capture
  // thread must not wait on it for ever. The first frame may take longer while the GPU warms up.
  const bool first = encoder.frames_submitted == 0;
  const std::chrono::milliseconds limit = first ? 2000ms : 500ms;
  const auto deadline = encoder.clock->now() + limit;
  for (;;) {
    VCA_TRY_STATUS(pump_events(encoder));
    VCA_TRY_STATUS(drain_pending());
    if (encoder.pending_need_input > 0) break;
    if (encoder.clock->now() > deadline) {
      return common::make_error("encoder did not request input within {} after {} frames; it may be wedged",
                                first ? "2s" : "500ms", encoder.frames_submitted);
    }
    encoder.clock->sleep(1ms);
  }
  --encoder.pending_need_input;
  VCA_TRY_STATUS(encoder.transform->process_input(frame, time_hns, duration_hns));
  ++encoder.frames_submitted;
  VCA_TRY_STATUS(pump_events(encoder));
  VCA_TRY_STATUS(drain_pending());
  return outputs;
}

void force_keyframe(H264Encoder& encoder) {
  // Before the first frame there is nothing to recover: the stream starts with a keyframe anyway.
  if (encoder.frames_submitted == 0 || !encoder.codec_api) return;
  if (auto s = encoder.codec_api->set_value(CodecProperty::ForceKeyFrame, uint32_t{1}); !s) {
    VCA_WARN(kLogTarget, "this encoder refused a forced keyframe; recovery waits for its own", {"err", s.error()},
             {"frames_submitted", encoder.frames_submitted});
  }
}

common::Status set_bitrate(H264Encoder& encoder, uint32_t bitrate) {
  if (bitrate == encoder.settings.bitrate) return common::ok();
  if (encoder.codec_api) {
    if (auto s = encoder.codec_api->set_value(CodecProperty::MeanBitRate, bitrate); !s)
      return std::move(s).error().context("setting the encoder bitrate");
  }
  VCA_DEBUG(kLogTarget, "bitrate retargeted", {"from_kbps", encoder.settings.bitrate / 1000},
            {"to_kbps", bitrate / 1000});
  encoder.settings.bitrate = bitrate;
  return common::ok();
}

void shutdown_encoder(H264Encoder& encoder) {
  if (encoder.shut_down) return;
  encoder.shut_down = true;
  if (encoder.transform) {
    // Outputs still inside the transform are not collected: the stream is over.
    (void)encoder.transform->send_message(Message::NotifyEndOfStream, nullptr);
    (void)encoder.transform->send_message(Message::CommandDrain, nullptr);
    (void)encoder.transform->send_message(Message::NotifyEndStreaming, nullptr);
  }
  if (encoder.platform) encoder.platform->shutdown();
  encoder.transform.reset();
  encoder.codec_api.reset();
  encoder.event_generator.reset();
}

H264Encoder::~H264Encoder() { shutdown_encoder(*this); }

}  // namespace encoder
