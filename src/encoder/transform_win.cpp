// The encoder transform on Windows: Media Foundation encoder transforms (MFTs) behind the transform
// seam. This file only translates calls; which transform is chosen and how it is driven lives in
// encoder.cpp.
#include <windows.h>

#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <oleauto.h>
#include <strmif.h>

#include <cstring>

#include <fmt/format.h>

#include "common/wide.h"
#include "encoder/transform.h"

namespace encoder {

namespace {

// The codec properties by GUID (codecapi.h's values; defined here so no GUID library is needed).
constexpr GUID kRateControlMode = {0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
constexpr GUID kMeanBitRate = {0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
constexpr GUID kMaxBitRate = {0x9651eae4, 0x39b9, 0x4ebf, {0x85, 0xef, 0xd7, 0xf4, 0x44, 0xec, 0x74, 0x65}};
constexpr GUID kLowLatency = {0x9d3ecd55, 0x89e8, 0x490a, {0x97, 0x0a, 0x0c, 0x95, 0x48, 0xd5, 0xa5, 0x6e}};
constexpr GUID kRealTime = {0x143a0ff6, 0xa131, 0x43da, {0xb8, 0x1e, 0x98, 0xfb, 0xb8, 0xec, 0x37, 0x8e}};
constexpr GUID kBPictureCount = {0x8d390aac, 0xdc5c, 0x4200, {0xb5, 0x7f, 0x81, 0x4d, 0x04, 0xba, 0xba, 0xb2}};
constexpr GUID kGopSize = {0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
constexpr GUID kNumWorkerThreads = {0xb0c8bf60, 0x16f7, 0x4951, {0xa3, 0x0b, 0x1d, 0xb1, 0x60, 0x92, 0x93, 0xd6}};
constexpr GUID kForceKeyFrame = {0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};

// ICodecAPI's interface id (mingw-w64 declares the interface without a __uuidof binding).
constexpr GUID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

constexpr UINT32 kEnumHardware = 0x44;  // MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER
constexpr UINT32 kEnumSoftware = 0x41;  // MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER
constexpr UINT32 kProfileBaseline = 66;
constexpr UINT32 kProgressive = 2;  // MFVideoInterlace_Progressive

// An owned COM reference.
template <typename T>
class Com {
 public:
  Com() = default;
  // Takes over a reference the caller already holds, without AddRef; wrapping a borrowed pointer
  // would release it once too often.
  explicit Com(T* p) : p_(p) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  // The self-check matters: without it, assigning an object to itself would release the reference
  // and then keep nothing.
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For calls that hand back a pointer through an out parameter. The old reference is released
  // first, since the callee simply overwrites the pointer.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

// A failed call's platform error: the system's text and the HRESULT.
common::Error hr_error(HRESULT hr) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address here,
  // which is why the address of the pointer is passed as if it were the string, and why LocalFree
  // must follow.
  wchar_t* buffer = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (len != 0 && buffer != nullptr) {
    text = common::to_utf8(std::wstring_view(buffer, len));
    LocalFree(buffer);
    // System messages usually end in a full stop and a line break, which would split the line
    // built below. "Access is denied.\r\n" for 0x80070005 becomes "Access is denied (HRESULT
    // 0x80070005)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  } else {
    text = "unknown error";
  }
  return common::make_error("{} (HRESULT 0x{:08X})", text, static_cast<uint32_t>(hr));
}

// Only failure codes count as errors: S_FALSE and other success codes pass as ok.
common::Status check(HRESULT hr) {
  if (FAILED(hr)) return hr_error(hr);
  return common::ok();
}

common::Status check(HRESULT hr, const char* call) {
  if (FAILED(hr)) return hr_error(hr).context(call);
  return common::ok();
}

// Checks that each high surrogate is followed at once by a low one and that no low one stands
// alone. D83D DE00 passes; D83D as the last unit fails on the length test, before s[i + 1] could
// be read past the end. An empty string is valid.
bool valid_utf16(const wchar_t* s, UINT32 len) {
  for (UINT32 i = 0; i < len; ++i) {
    const wchar_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= len || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      // Steps over the low half of the pair, which the next round would otherwise reject as a lone
      // surrogate.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

const GUID& property_guid(CodecProperty p) {
  switch (p) {
    case CodecProperty::RateControlMode: return kRateControlMode;
    case CodecProperty::MeanBitRate: return kMeanBitRate;
    case CodecProperty::MaxBitRate: return kMaxBitRate;
    case CodecProperty::LowLatency: return kLowLatency;
    case CodecProperty::RealTime: return kRealTime;
    case CodecProperty::BPictureCount: return kBPictureCount;
    case CodecProperty::GopSize: return kGopSize;
    case CodecProperty::NumWorkerThreads: return kNumWorkerThreads;
    case CodecProperty::ForceKeyFrame: return kForceKeyFrame;
  }
  // Reached only by a value outside the enumerators listed above; the switch has no default, so
  // the compiler can warn when a new one is not handled.
  return kForceKeyFrame;
}

MFT_MESSAGE_TYPE message_type(Message m) {
  switch (m) {
    case Message::SetD3DManager: return MFT_MESSAGE_SET_D3D_MANAGER;
    case Message::NotifyBeginStreaming: return MFT_MESSAGE_NOTIFY_BEGIN_STREAMING;
    case Message::NotifyStartOfStream: return MFT_MESSAGE_NOTIFY_START_OF_STREAM;
    case Message::NotifyEndOfStream: return MFT_MESSAGE_NOTIFY_END_OF_STREAM;
    case Message::CommandDrain: return MFT_MESSAGE_COMMAND_DRAIN;
    case Message::NotifyEndStreaming: return MFT_MESSAGE_NOTIFY_END_STREAMING;
  }
  return MFT_MESSAGE_NOTIFY_END_STREAMING;
}

class WinCodecApi : public CodecApi {
 public:
  explicit WinCodecApi(Com<ICodecAPI> api) : api_(std::move(api)) {}

  // The variant's type follows the alternative held in `value`, with no conversion between them,
  // so the caller must pick the alternative the property expects: a uint32_t goes out as VT_UI4, a
  // bool as VT_BOOL. None of the three types owns memory, so no VariantClear is needed.
  common::Status set_value(CodecProperty property, const CodecValue& value) override {
    VARIANT v;
    VariantInit(&v);
    if (const auto* u = std::get_if<uint32_t>(&value)) {
      v.vt = VT_UI4;
      v.ulVal = *u;
    } else if (const auto* i = std::get_if<int32_t>(&value)) {
      v.vt = VT_I4;
      v.lVal = *i;
    } else {
      v.vt = VT_BOOL;
      // A VARIANT's true is -1, not 1, so the C++ bool cannot be assigned as it is.
      v.boolVal = std::get<bool>(value) ? VARIANT_TRUE : VARIANT_FALSE;
    }
    GUID guid = property_guid(property);
    return check(api_->SetValue(&guid, &v));
  }

 private:
  Com<ICodecAPI> api_;
};

class WinEvents : public EventGenerator {
 public:
  explicit WinEvents(Com<IMFMediaEventGenerator> generator) : generator_(std::move(generator)) {}

  // Takes at most one event from the queue and returns at once. Each outcome has its own kind, so
  // an empty queue is not mistaken for an error; `error` is filled in only for ReadFailed and
  // TypeUnreadable, `type` only for Event.
  PolledEvent get_event_no_wait() override {
    PolledEvent out;
    Com<IMFMediaEvent> event;
    HRESULT hr = generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
    // MF_E_NO_EVENTS_AVAILABLE and MF_E_MULTIPLE_SUBSCRIBERS are failure codes themselves, so both
    // must be tested before the general FAILED check.
    if (hr == MF_E_NO_EVENTS_AVAILABLE) {
      out.kind = PolledEvent::Kind::NoEvents;
    } else if (hr == MF_E_MULTIPLE_SUBSCRIBERS) {
      out.kind = PolledEvent::Kind::MultipleSubscribers;
    } else if (FAILED(hr) || !event) {
      out.kind = PolledEvent::Kind::ReadFailed;
      out.error = FAILED(hr) ? hr_error(hr) : common::Error("no event was returned");
    } else {
      MediaEventType type = 0;
      // By now the event has left the queue, so one whose type cannot be read is lost; polling
      // again gives the next event, not this one.
      if (HRESULT thr = event->GetType(&type); FAILED(thr)) {
        out.kind = PolledEvent::Kind::TypeUnreadable;
        out.error = hr_error(thr);
      } else {
        out.kind = PolledEvent::Kind::Event;
        out.type = static_cast<uint32_t>(type);
      }
    }
    return out;
  }

 private:
  Com<IMFMediaEventGenerator> generator_;
};

class WinDeviceManager : public DeviceManager {
 public:
  // The token is the one MFCreateDXGIDeviceManager returned with this very manager; ResetDevice
  // refuses any other.
  WinDeviceManager(Com<IMFDXGIDeviceManager> manager, UINT token) : manager_(std::move(manager)), token_(token) {}

  common::Status reset_device(const Device& device) override {
    if (!device.native) return common::Error("no Direct3D 11 device was given");
    return check(manager_->ResetDevice(static_cast<IUnknown*>(device.native), token_));
  }
  IMFDXGIDeviceManager* get() const { return manager_.get(); }

 private:
  Com<IMFDXGIDeviceManager> manager_;
  UINT token_;
};

// Builds a video media type with the fields both stream types share.
common::Status fill_video_type(IMFMediaType* type, const GUID& subtype, const MediaType& t) {
  VCA_TRY_STATUS(check(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)));
  VCA_TRY_STATUS(check(type->SetGUID(MF_MT_SUBTYPE, subtype)));
  // Media Foundation packs two 32-bit numbers into one attribute, the first in the high half:
  // 1920x1080 is stored as 0x0000078000000438. Widening to 64 bits has to come before the shift,
  // as shifting a 32-bit value by 32 is undefined.
  VCA_TRY_STATUS(check(type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{t.width} << 32) | t.height)));
  // A ratio packed the same way, numerator high: 30 fps is 30/1. The denominator is fixed, so
  // fractional rates cannot be expressed here.
  VCA_TRY_STATUS(check(type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{t.fps} << 32) | 1)));
  VCA_TRY_STATUS(check(type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1)));
  VCA_TRY_STATUS(check(type->SetUINT32(MF_MT_INTERLACE_MODE, kProgressive)));
  return common::ok();
}

class WinTransform : public Transform {
 public:
  explicit WinTransform(Com<IMFTransform> transform) : transform_(std::move(transform)) {}

  // Fetches the attribute store on first use and keeps it for the two setters below. A failure is
  // not remembered: the next call asks the transform again.
  bool has_attributes() override {
    if (!attributes_) {
      if (FAILED(transform_->GetAttributes(attributes_.put()))) attributes_.reset();
    }
    return static_cast<bool>(attributes_);
  }
  common::Status set_async_unlock() override {
    if (!has_attributes()) return common::Error("the transform has no attribute store");
    // Asynchronous transforms, as hardware encoders usually are, refuse most calls with
    // MF_E_TRANSFORM_ASYNC_LOCKED until this is set, so it has to come before types are set or
    // streaming begins.
    return check(attributes_->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE));
  }
  common::Status set_low_latency() override {
    if (!has_attributes()) return common::Error("the transform has no attribute store");
    return check(attributes_->SetUINT32(MF_LOW_LATENCY, TRUE));
  }

  // The manager counts only for SetD3DManager and must come from this platform's
  // create_device_manager, because the downcast is unchecked. With a null manager the parameter
  // stays 0, which tells the transform to use no Direct3D device.
  common::Status send_message(Message message, DeviceManager* manager) override {
    ULONG_PTR param = 0;
    if (message == Message::SetD3DManager && manager)
      param = reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(static_cast<WinDeviceManager*>(manager)->get()));
    return check(transform_->ProcessMessage(message_type(message), param));
  }

  // Describes the H.264 side. Media Foundation's encoders generally want the output type before
  // the input type, so call this ahead of set_input_type, with the same size and frame rate in
  // both.
  common::Status set_output_type(const MediaType& t) override {
    Com<IMFMediaType> type;
    VCA_TRY_STATUS(check(MFCreateMediaType(type.put()), "MFCreateMediaType"));
    VCA_TRY_STATUS(fill_video_type(type.get(), MFVideoFormat_H264, t));
    VCA_TRY_STATUS(check(type->SetUINT32(MF_MT_AVG_BITRATE, t.avg_bitrate)));
    // Without `baseline` the profile attribute is left unset and the transform picks its own.
    if (t.baseline) VCA_TRY_STATUS(check(type->SetUINT32(MF_MT_MPEG2_PROFILE, kProfileBaseline)));
    return check(transform_->SetOutputType(0, type.get(), 0), "SetOutputType");
  }

  common::Status set_input_type(const MediaType& t) override {
    Com<IMFMediaType> type;
    VCA_TRY_STATUS(check(MFCreateMediaType(type.put())));
    VCA_TRY_STATUS(fill_video_type(type.get(), MFVideoFormat_NV12, t));
    return check(transform_->SetInputType(0, type.get(), 0));
  }

  // The flags say whether the transform allocates its own output samples; if it does not, the size
  // is the least a buffer given to process_output must hold.
  common::Result<OutputStreamInfo> output_stream_info() override {
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT hr = transform_->GetOutputStreamInfo(0, &info); FAILED(hr)) return hr_error(hr);
    return OutputStreamInfo{static_cast<uint32_t>(info.dwFlags), static_cast<uint32_t>(info.cbSize)};
  }

  // Null means the transform offers no such interface, which is not treated as an error. The
  // returned object holds its own reference, so it may outlive this wrapper.
  std::unique_ptr<CodecApi> query_codec_api() override {
    Com<ICodecAPI> api;
    if (FAILED(transform_->QueryInterface(kIidCodecApi, api.put_void())) || !api) return nullptr;
    return std::make_unique<WinCodecApi>(std::move(api));
  }

  std::unique_ptr<EventGenerator> query_event_generator() override {
    Com<IMFMediaEventGenerator> generator;
    if (FAILED(transform_->QueryInterface(__uuidof(IMFMediaEventGenerator), generator.put_void())) || !generator)
      return nullptr;
    return std::make_unique<WinEvents>(std::move(generator));
  }

  // Times are in 100-nanosecond units: at 30 fps one frame lasts about 333333. The transform may
  // keep the sample after the call returns, and the sample refers to the texture itself, so the
  // picture must not be overwritten while the encoder still needs it.
  common::Status process_input(const Nv12Frame& frame, int64_t time_hns, int64_t duration_hns) override {
    if (!frame.texture) return common::Error("the picture has no GPU texture").context("MFCreateDXGISurfaceBuffer");
    auto* texture = static_cast<ID3D11Texture2D*>(frame.texture);
    // The texture is wrapped, not copied: the frame stays on the GPU.
    Com<IMFMediaBuffer> buffer;
    VCA_TRY_STATUS(check(MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture, 0, FALSE, buffer.put()),
                         "MFCreateDXGISurfaceBuffer"));
    Com<IMF2DBuffer> buffer2d;
    // A surface buffer starts with a current length of 0, which an encoder may take for an empty
    // picture. For NV12 at 1920x1080 the contiguous length is 1920 * 1080 * 3 / 2 = 3110400 bytes.
    // When the length cannot be queried the frame is submitted without it; only a failure to set
    // it is an error.
    if (SUCCEEDED(buffer->QueryInterface(__uuidof(IMF2DBuffer), buffer2d.put_void())) && buffer2d) {
      DWORD length = 0;
      if (SUCCEEDED(buffer2d->GetContiguousLength(&length)))
        VCA_TRY_STATUS(check(buffer->SetCurrentLength(length), "SetCurrentLength"));
    }
    Com<IMFSample> sample;
    VCA_TRY_STATUS(check(MFCreateSample(sample.put()), "MFCreateSample"));
    VCA_TRY_STATUS(check(sample->AddBuffer(buffer.get()), "AddBuffer"));
    VCA_TRY_STATUS(check(sample->SetSampleTime(time_hns), "SetSampleTime"));
    VCA_TRY_STATUS(check(sample->SetSampleDuration(duration_hns), "SetSampleDuration"));
    return check(transform_->ProcessInput(0, sample.get(), 0), "ProcessInput");
  }

  // With `buffer_size` the output goes into a sample allocated here; without it pSample goes in
  // null and the transform must supply one. Stream change, need for more input and a missing
  // sample come back as statuses, other failures as errors.
  common::Result<OutputResult> process_output(std::optional<uint32_t> buffer_size) override {
    Com<IMFSample> supplied;
    if (buffer_size) {
      Com<IMFMediaBuffer> buffer;
      VCA_TRY_STATUS(check(MFCreateMemoryBuffer(*buffer_size, buffer.put()), "MFCreateMemoryBuffer"));
      VCA_TRY_STATUS(check(MFCreateSample(supplied.put()), "MFCreateSample"));
      // The sample takes its own reference to the buffer, so the local one may go at the end of
      // this block.
      VCA_TRY_STATUS(check(supplied->AddBuffer(buffer.get()), "AddBuffer"));
    }
    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = 0;
    out.pSample = supplied.get();
    DWORD status = 0;
    HRESULT hr = transform_->ProcessOutput(0, 1, &out, &status);
    // Events the transform attaches to the output are not used; release them.
    if (out.pEvents) out.pEvents->Release();
    // A sample the transform allocated is ours to release.
    Com<IMFSample> provided(buffer_size ? nullptr : out.pSample);
    IMFSample* produced = out.pSample;

    OutputResult result;
    // This and MF_E_TRANSFORM_NEED_MORE_INPUT are failure codes but a normal part of the exchange,
    // so they are sorted out before the FAILED test turns the rest into errors.
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      result.status = OutputResult::Status::StreamChange;
      return result;
    }
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      result.status = OutputResult::Status::NeedMoreInput;
      return result;
    }
    if (FAILED(hr)) return hr_error(hr).context("ProcessOutput");
    if (!produced) {
      result.status = OutputResult::Status::NoSample;
      return result;
    }

    result.status = OutputResult::Status::Sample;
    UINT32 clean = 0;
    // A sample without this attribute leaves `clean_point` at its initial value; a missing time
    // below is handled the same way.
    if (SUCCEEDED(produced->GetUINT32(MFSampleExtension_CleanPoint, &clean))) result.clean_point = clean;
    LONGLONG time = 0;
    if (SUCCEEDED(produced->GetSampleTime(&time))) result.time_hns = time;
    Com<IMFMediaBuffer> contiguous;
    // An encoded picture may be spread over several buffers; this gives one buffer with all the
    // bytes in order.
    VCA_TRY_STATUS(check(produced->ConvertToContiguousBuffer(contiguous.put()), "ConvertToContiguousBuffer"));
    BYTE* data = nullptr;
    DWORD current = 0;
    VCA_TRY_STATUS(check(contiguous->Lock(&data, nullptr, &current), "locking the encoded buffer"));
    // The bytes are copied while the lock is held, since `data` is not valid after Unlock. Only
    // `current` bytes are taken, not the buffer's full capacity.
    result.data.assign(data, data + current);
    VCA_TRY_STATUS(check(contiguous->Unlock(), "unlocking the encoded buffer"));
    return result;
  }

 private:
  Com<IMFTransform> transform_;
  Com<IMFAttributes> attributes_;
};

class WinCandidate : public Candidate {
 public:
  explicit WinCandidate(Com<IMFActivate> activate) : activate_(std::move(activate)) {}

  std::optional<std::string> friendly_name() override {
    wchar_t* name = nullptr;
    UINT32 length = 0;
    if (FAILED(activate_->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length)) || !name)
      return std::nullopt;
    std::optional<std::string> out;
    // A name with broken surrogates is reported as no name at all rather than converted; either
    // way the string is freed below.
    if (valid_utf16(name, length)) out = common::to_utf8(std::wstring_view(name, length));
    CoTaskMemFree(name);
    return out;
  }

  common::Result<std::unique_ptr<Transform>> activate() override {
    Com<IMFTransform> transform;
    if (HRESULT hr = activate_->ActivateObject(__uuidof(IMFTransform), transform.put_void()); FAILED(hr))
      return hr_error(hr);
    // Success without an object is passed on as a null transform inside a good result, so callers
    // must check the pointer as well as the result.
    if (!transform) return std::unique_ptr<Transform>();
    return std::unique_ptr<Transform>(std::make_unique<WinTransform>(std::move(transform)));
  }

  // Shuts down the object that activate() created through this same activation object; the outcome
  // is ignored, as nothing could be done about it during cleanup.
  void shutdown_object() override { (void)activate_->ShutdownObject(); }

 private:
  Com<IMFActivate> activate_;
};

class MediaFoundation : public Platform {
 public:
  // Must succeed before the other Media Foundation calls, and each successful startup needs one
  // matching shutdown(). The LITE form leaves out the socket library.
  common::Status startup() override { return check(MFStartup(MF_VERSION, MFSTARTUP_LITE)); }
  void shutdown() override { (void)MFShutdown(); }

  common::Result<std::vector<std::unique_ptr<Candidate>>> enumerate(bool hardware) override {
    // The search is limited to encoders registered for NV12 in and H.264 out, the same pair that
    // set_input_type and set_output_type ask for.
    MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, hardware ? kEnumHardware : kEnumSoftware, &input, &output,
                           &activates, &count);
    if (FAILED(hr)) return hr_error(hr);
    std::vector<std::unique_ptr<Candidate>> list;
    // No match is not an error: `count` is 0, the loop does not run and an empty list is returned.
    for (UINT32 i = 0; i < count; ++i) {
      // Each candidate takes over the array's reference; the array itself is freed at once.
      if (activates[i]) list.push_back(std::make_unique<WinCandidate>(Com<IMFActivate>(activates[i])));
    }
    CoTaskMemFree(activates);
    return list;
  }

  common::Result<std::unique_ptr<DeviceManager>> create_device_manager() override {
    UINT token = 0;
    Com<IMFDXGIDeviceManager> manager;
    if (HRESULT hr = MFCreateDXGIDeviceManager(&token, manager.put()); FAILED(hr)) return hr_error(hr);
    if (!manager) return std::unique_ptr<DeviceManager>();
    // Manager and token are stored together, so reset_device can later present the matching one.
    return std::unique_ptr<DeviceManager>(std::make_unique<WinDeviceManager>(std::move(manager), token));
  }
};

}  // namespace

// Each call makes a new object that holds no state of its own; Media Foundation is not started
// until startup() is called.
std::shared_ptr<Platform> system_platform() { return std::make_shared<MediaFoundation>(); }

}  // namespace encoder
