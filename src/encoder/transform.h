// The seam under the H.264 encoder: an encoder transform shaped like a Media Foundation transform.
// The portable logic in encoder.cpp decides which transform to use, how to tune it and how to drive
// it; an implementation only translates these calls (Media Foundation on Windows, OpenH264 on Linux,
// scripted fakes in the tests).
//
// Error contract: a method whose comment names no context returns the bare platform error (the
// caller adds the context text). A method that wraps several platform calls attaches the name of the
// call that failed itself, as its comment says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace encoder {

// The GPU device that captures the display (an ID3D11Device* on Windows; unused on Linux).
struct Device {
  void* native = nullptr;
};

// One NV12 picture: a full-size luma plane and a half-size interleaved U/V plane. On Windows the
// picture lives in the colour converter's texture and `texture` holds its ID3D11Texture2D*; elsewhere
// the planes point into system memory and stay valid for the duration of the encode call.
struct Nv12Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* y = nullptr;
  uint32_t y_stride = 0;
  const uint8_t* uv = nullptr;
  uint32_t uv_stride = 0;
  void* texture = nullptr;
};

enum class Subtype { H264, NV12 };

// A video media type: progressive, square pixels, frame rate fps/1. `avg_bitrate` and `baseline` are
// used on the compressed (output) type only.
struct MediaType {
  Subtype subtype = Subtype::H264;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t avg_bitrate = 0;
  bool baseline = false;
};

enum class Message {
  SetD3DManager,
  NotifyBeginStreaming,
  NotifyStartOfStream,
  NotifyEndOfStream,
  CommandDrain,
  NotifyEndStreaming,
};

// Codec properties the encoder sets (ICodecAPI on Windows).
enum class CodecProperty {
  RateControlMode,   // VT_UI4
  MeanBitRate,       // VT_UI4
  MaxBitRate,        // VT_UI4
  LowLatency,        // VT_BOOL
  RealTime,          // VT_BOOL
  BPictureCount,     // VT_I4
  GopSize,           // VT_UI4
  NumWorkerThreads,  // VT_I4
  ForceKeyFrame,     // VT_UI4
};

// A VARIANT of one of the three types the encoder uses: VT_UI4, VT_I4, VT_BOOL.
using CodecValue = std::variant<uint32_t, int32_t, bool>;

class CodecApi {
 public:
  virtual ~CodecApi() = default;
  // Bare platform error on refusal.
  virtual common::Status set_value(CodecProperty property, const CodecValue& value) = 0;
};

// The result of one non-waiting event read.
struct PolledEvent {
  enum class Kind {
    Event,                // `type` holds the event type
    NoEvents,             // MF_E_NO_EVENTS_AVAILABLE
    MultipleSubscribers,  // MF_E_MULTIPLE_SUBSCRIBERS
    ReadFailed,           // GetEvent failed or returned no event; `error` holds the platform error
    TypeUnreadable,       // the event's type could not be read; `error` holds the platform error
  };
  Kind kind = Kind::NoEvents;
  uint32_t type = 0;
  std::optional<common::Error> error;
};

inline constexpr uint32_t kEventNeedInput = 601;      // METransformNeedInput
inline constexpr uint32_t kEventHaveOutput = 602;     // METransformHaveOutput
inline constexpr uint32_t kEventDrainComplete = 603;  // METransformDrainComplete

class EventGenerator {
 public:
  virtual ~EventGenerator() = default;
  virtual PolledEvent get_event_no_wait() = 0;
};

// Output stream flags of interest.
inline constexpr uint32_t kStreamProvidesSamples = 0x100;
inline constexpr uint32_t kStreamCanProvideSamples = 0x200;

struct OutputStreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;  // the buffer size the transform asks for
};

// One ProcessOutput call's outcome.
struct OutputResult {
  enum class Status { Sample, NoSample, NeedMoreInput, StreamChange };
  Status status = Status::NoSample;
  // For Status::Sample: the sample's bytes (its contiguous buffer's current length), its time in
  // 100-nanosecond units (nothing when unreadable) and its clean-point attribute (nothing when absent).
  std::vector<uint8_t> data;
  std::optional<int64_t> time_hns;
  std::optional<uint32_t> clean_point;
};

// An opaque device manager (IMFDXGIDeviceManager on Windows).
class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  // ResetDevice with the capture device and the manager's token; bare platform error.
  virtual common::Status reset_device(const Device& device) = 0;
};

class Transform {
 public:
  virtual ~Transform() = default;

  // Whether the transform has an attribute store (GetAttributes).
  virtual bool has_attributes() = 0;
  // MF_TRANSFORM_ASYNC_UNLOCK = 1; bare error.
  virtual common::Status set_async_unlock() = 0;
  // MF_LOW_LATENCY = 1; bare error.
  virtual common::Status set_low_latency() = 0;

  // ProcessMessage; `manager` is passed with Message::SetD3DManager only. Bare error.
  virtual common::Status send_message(Message message, DeviceManager* manager) = 0;

  // Builds the type and calls SetOutputType on stream 0. Errors carry "MFCreateMediaType" or
  // "SetOutputType" as context; a failure to set one attribute is the bare platform error.
  virtual common::Status set_output_type(const MediaType& type) = 0;
  // Builds the type and calls SetInputType on stream 0; bare error.
  virtual common::Status set_input_type(const MediaType& type) = 0;

  // GetOutputStreamInfo for stream 0; bare error.
  virtual common::Result<OutputStreamInfo> output_stream_info() = 0;

  // QueryInterface for the codec-property interface and the event generator; null when absent.
  virtual std::unique_ptr<CodecApi> query_codec_api() = 0;
  virtual std::unique_ptr<EventGenerator> query_event_generator() = 0;

  // Wraps the frame in a sample with the given time and duration (100-nanosecond units) and calls
  // ProcessInput on stream 0. Errors carry the failing call's name as context ("ProcessInput",
  // "MFCreateSample", ...).
  virtual common::Status process_input(const Nv12Frame& frame, int64_t time_hns, int64_t duration_hns) = 0;

  // ProcessOutput on stream 0. With `buffer_size` the caller supplies the output sample: a new memory
  // buffer of that many bytes. Errors carry the failing call's name as context ("ProcessOutput",
  // "MFCreateMemoryBuffer", "ConvertToContiguousBuffer", "locking the encoded buffer", ...).
  virtual common::Result<OutputResult> process_output(std::optional<uint32_t> buffer_size) = 0;
};

// One enumerated encoder (an IMFActivate on Windows).
class Candidate {
 public:
  virtual ~Candidate() = default;
  // The friendly name; nothing when missing, unreadable or not valid UTF-16.
  virtual std::optional<std::string> friendly_name() = 0;
  // ActivateObject; bare error. A null transform with success is reported as a null pointer.
  virtual common::Result<std::unique_ptr<Transform>> activate() = 0;
  // ShutdownObject on the activation; failures are ignored.
  virtual void shutdown_object() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // MFStartup(MF_VERSION, MFSTARTUP_LITE); bare error.
  virtual common::Status startup() = 0;
  // MFShutdown; failures are ignored.
  virtual void shutdown() = 0;
  // MFTEnumEx over video encoders taking NV12 and giving H.264: hardware pass (flags 0x44) or
  // software pass (flags 0x41). The activation array is freed by the implementation.
  virtual common::Result<std::vector<std::unique_ptr<Candidate>>> enumerate(bool hardware) = 0;
  // MFCreateDXGIDeviceManager; bare error; null when no manager was created.
  virtual common::Result<std::unique_ptr<DeviceManager>> create_device_manager() = 0;
};

// The real platform of this build: Media Foundation on Windows, OpenH264 on Linux.
std::shared_ptr<Platform> system_platform();

}  // namespace encoder
