// The encoder transform on Linux: OpenH264 behind the transform seam. It behaves like a synchronous
// software transform: one picture in, its access unit queued for the next ProcessOutput. OpenH264
// is configured for real-time camera content (its screen mode makes every frame a keyframe on full
// motion), Constrained Baseline, bitrate rate control, no periodic or scene-cut keyframes.
#include <wels/codec_api.h>

#include <libyuv/convert.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>

#include "common/log.h"
#include "encoder/encoder.h"
#include "encoder/h264_stream.h"
#include "encoder/rate_window.h"
#include "encoder/transform.h"

namespace encoder {

namespace {

void openh264_trace(void*, int level, const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  VCA_DEBUG(kLogTarget, "openh264", {"level", level}, {"message", text});
}


common::Error openh264_error(const char* call, int code) {
  return common::make_error("{} failed (OpenH264 result {})", call, code);
}

// The encoder instance, shared by the transform and its codec-property interface.
struct Session {
  ISVCEncoder* encoder = nullptr;
  bool initialised = false;
  std::optional<MediaType> output;
  uint8_t level = 0;
  int max_bitrate = UNSPECIFIED_BIT_RATE;
  int target_bitrate = 0;      // the mean the stream must hold
  int steered_bitrate = 0;     // what OpenH264 is currently told, below the mean while it runs ahead
  float configured_fps = 30;   // the most frames per second the pipeline submits
  float steered_fps = 30;      // the rate OpenH264 currently budgets each frame for
  RateWindow produced;
  std::vector<uint8_t> i420;
  std::deque<OutputResult> outputs;

  ~Session() {
    if (!encoder) return;
    if (initialised) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }

  // OpenH264 refuses rates above what the stream's level allows, and the level follows the picture
  // size; a higher request is served at the level's limit (the stream cannot carry more anyway).
  int capped(uint32_t bps) const { return static_cast<int>(std::min(bps, level_max_bitrate(level))); }

  common::Status set_layer_bitrate(ENCODER_OPTION option, int bps) {
    SBitrateInfo info{};
    info.iLayer = SPATIAL_LAYER_ALL;
    info.iBitrate = bps;
    if (int rc = encoder->SetOption(option, &info); rc != cmResultSuccess)
      return openh264_error(option == ENCODER_OPTION_BITRATE ? "SetOption(bitrate)" : "SetOption(max bitrate)", rc);
    return common::ok();
  }

  // A new mean from the session: OpenH264 is told it as it stands, and steering starts from there.
  common::Status set_target(int bps) {
    VCA_TRY_STATUS(set_layer_bitrate(ENCODER_OPTION_BITRATE, bps));
    target_bitrate = steered_bitrate = bps;
    return common::ok();
  }

  // OpenH264 budgets each frame as if the configured rate were met, and its rate control cannot
  // catch up without skipping frames (which the pipeline never wants: every submitted frame is a
  // change the viewer must see). After each frame it is told the frame rate the pipeline actually
  // achieves, and, while the last second ran over the mean, a lower target in proportion.
  void steer(int64_t time_ms, std::size_t bytes) {
    produced.add(time_ms, bytes);
    if (!produced.settled() || target_bitrate <= 0) return;
    float fps = std::clamp(static_cast<float>(produced.frame_rate()), 1.0f, configured_fps);
    if (std::abs(fps - steered_fps) > 0.1f * steered_fps) {
      if (encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &fps) == cmResultSuccess) steered_fps = fps;
    }
    const double rate = produced.bitrate();
    if (rate <= 0) return;
    const double wanted = std::clamp(steered_bitrate * (target_bitrate / rate), target_bitrate / 4.0,
                                     static_cast<double>(target_bitrate));
    if (std::abs(wanted - steered_bitrate) > 0.05 * steered_bitrate) {
      SBitrateInfo info{};
      info.iLayer = SPATIAL_LAYER_ALL;
      info.iBitrate = static_cast<int>(wanted);
      if (encoder->SetOption(ENCODER_OPTION_BITRATE, &info) == cmResultSuccess) steered_bitrate = info.iBitrate;
    }
  }

  common::Status initialise(const MediaType& out) {
    SEncParamExt p{};
    if (int rc = encoder->GetDefaultParams(&p); rc != cmResultSuccess) return openh264_error("GetDefaultParams", rc);
    const float fps = static_cast<float>(std::max<uint32_t>(out.fps, 1));
    level = level_for(out.width, out.height, out.fps);
    configured_fps = steered_fps = fps;
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(out.width);
    p.iPicHeight = static_cast<int>(out.height);
    p.iTargetBitrate = capped(out.avg_bitrate);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = 0;  // keyframes only when asked for
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableSSEI = false;
    p.iEntropyCodingModeFlag = 0;  // CAVLC: Baseline
    p.bEnableFrameSkip = false;    // the pipeline already spaces frames; every submitted one is sent
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;  // the tuning sets the peak once the encoder runs
    // Left at its defaults, OpenH264 keeps camera content at QP 42 or below whatever the rate; full
    // motion at 1080p then runs half again over the mean. The whole range lets it hold the rate.
    p.iMinQp = 12;
    p.iMaxQp = 51;
    p.iMultipleThreadIdc = 1;  // one slice on the calling thread
    p.bEnableLongTermReference = false;
    p.bEnableSceneChangeDetect = false;  // a scene cut would insert an unrequested IDR
    p.bEnableDenoise = false;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = fps;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.uiLevelIdc = static_cast<ELevelIdc>(level);
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;

    int trace_level = WELS_LOG_WARNING;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
    WelsTraceCallback callback = &openh264_trace;
    encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
    if (int rc = encoder->InitializeExt(&p); rc != cmResultSuccess) return openh264_error("InitializeExt", rc);
    initialised = true;
    target_bitrate = steered_bitrate = p.iTargetBitrate;
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    i420.assign(size_t{out.width} * out.height * 3 / 2, 0);
    return common::ok();
  }
};

class OpenH264CodecApi : public CodecApi {
 public:
  explicit OpenH264CodecApi(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  common::Status set_value(CodecProperty property, const CodecValue& value) override {
    if (!session_->initialised) return common::Error("the encoder is not started");
    const uint32_t* u = std::get_if<uint32_t>(&value);
    const int32_t* i = std::get_if<int32_t>(&value);
    const bool* b = std::get_if<bool>(&value);
    switch (property) {
      case CodecProperty::RateControlMode:
        // Low-delay VBR is what OpenH264's real-time bitrate mode already does.
        if (u && *u == 4) return common::ok();
        break;
      case CodecProperty::MeanBitRate: {
        if (!u) break;
        const int bps = session_->capped(*u);
        // OpenH264 refuses a target above its peak; the peak follows a raised target.
        if (session_->max_bitrate != UNSPECIFIED_BIT_RATE && bps > session_->max_bitrate) {
          VCA_TRY_STATUS(session_->set_layer_bitrate(ENCODER_OPTION_MAX_BITRATE, bps));
          session_->max_bitrate = bps;
        }
        return session_->set_target(bps);
      }
      case CodecProperty::MaxBitRate: {
        if (!u) break;
        const int bps = session_->capped(*u);
        VCA_TRY_STATUS(session_->set_layer_bitrate(ENCODER_OPTION_MAX_BITRATE, bps));
        session_->max_bitrate = bps;
        return common::ok();
      }
      case CodecProperty::LowLatency:
      case CodecProperty::RealTime:
        // Real-time usage: no look-ahead, one output per input.
        if (b && *b) return common::ok();
        break;
      case CodecProperty::BPictureCount:
        if (i && *i == 0) return common::ok();  // Baseline has no B pictures
        break;
      case CodecProperty::GopSize: {
        if (!u) break;
        int interval = *u > uint32_t{INT_MAX} ? 0 : static_cast<int>(*u);  // 0: only the first IDR
        if (int rc = session_->encoder->SetOption(ENCODER_OPTION_IDR_INTERVAL, &interval); rc != cmResultSuccess)
          return openh264_error("SetOption(IDR interval)", rc);
        return common::ok();
      }
      case CodecProperty::NumWorkerThreads:
        // The thread count is fixed when the encoder starts; it runs one slice on one thread.
        if (i && (*i == 0 || *i == 1)) return common::ok();
        return common::Error("the thread count is fixed once the encoder has started");
      case CodecProperty::ForceKeyFrame:
        if (!u) break;
        if (*u == 0) return common::ok();
        if (int rc = session_->encoder->ForceIntraFrame(true); rc != cmResultSuccess)
          return openh264_error("ForceIntraFrame", rc);
        return common::ok();
    }
    return common::Error("this value is not supported by OpenH264");
  }

 private:
  std::shared_ptr<Session> session_;
};

class NullDeviceManager : public DeviceManager {
 public:
  common::Status reset_device(const Device&) override { return common::ok(); }
};

class OpenH264Transform : public Transform {
 public:
  explicit OpenH264Transform(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  bool has_attributes() override { return true; }
  common::Status set_async_unlock() override { return common::Error("OpenH264 is a synchronous encoder"); }
  common::Status set_low_latency() override { return common::ok(); }

  common::Status send_message(Message message, DeviceManager*) override {
    if (message == Message::SetD3DManager) return common::Error("OpenH264 reads pictures from system memory");
    return common::ok();
  }

  common::Status set_output_type(const MediaType& type) override {
    if (type.subtype != Subtype::H264) return common::Error("SetOutputType: only H.264 output is offered");
    if (type.width < 2 || type.height < 2 || type.width % 2 || type.height % 2)
      return common::Error("SetOutputType: the frame size must be even and at least 2x2");
    if (session_->initialised) {
      // A renegotiation keeps the size; only the bitrate can change.
      if (type.width != session_->output->width || type.height != session_->output->height)
        return common::Error("SetOutputType: the frame size cannot change while streaming");
      VCA_TRY_STATUS(session_->set_target(session_->capped(type.avg_bitrate)).context("SetOutputType"));
    }
    session_->output = type;
    return common::ok();
  }

  common::Status set_input_type(const MediaType& type) override {
    if (type.subtype != Subtype::NV12) return common::Error("only NV12 input is accepted");
    if (!session_->output) return common::Error("the output type must be set first");
    if (type.width != session_->output->width || type.height != session_->output->height)
      return common::Error("the input size differs from the output size");
    // OpenH264 accepts smaller sizes here but then fails every frame.
    if (type.width < 16 || type.height < 16) return common::Error("OpenH264 encodes pictures of at least 16x16");
    if (session_->initialised) return common::ok();
    return session_->initialise(*session_->output);
  }

  common::Result<OutputStreamInfo> output_stream_info() override {
    return OutputStreamInfo{kStreamProvidesSamples, 0};
  }

  std::unique_ptr<CodecApi> query_codec_api() override { return std::make_unique<OpenH264CodecApi>(session_); }
  std::unique_ptr<EventGenerator> query_event_generator() override { return nullptr; }

  common::Status process_input(const Nv12Frame& frame, int64_t time_hns, int64_t) override {
    Session& s = *session_;
    if (!s.initialised) return common::Error("the encoder is not started").context("ProcessInput");
    const uint32_t w = s.output->width, h = s.output->height;
    if (frame.width != w || frame.height != h || !frame.y || !frame.uv || frame.y_stride < w || frame.uv_stride < w)
      return common::make_error("the picture is not a {}x{} NV12 picture in memory", w, h).context("ProcessInput");

    uint8_t* dst_y = s.i420.data();
    uint8_t* dst_u = dst_y + size_t{w} * h;
    uint8_t* dst_v = dst_u + size_t{w / 2} * (h / 2);
    libyuv::NV12ToI420(frame.y, static_cast<int>(frame.y_stride), frame.uv, static_cast<int>(frame.uv_stride), dst_y,
                       static_cast<int>(w), dst_u, static_cast<int>(w / 2), dst_v, static_cast<int>(w / 2),
                       static_cast<int>(w), static_cast<int>(h));

    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(w);
    picture.iPicHeight = static_cast<int>(h);
    picture.iStride[0] = static_cast<int>(w);
    picture.iStride[1] = picture.iStride[2] = static_cast<int>(w / 2);
    picture.pData[0] = dst_y;
    picture.pData[1] = dst_u;
    picture.pData[2] = dst_v;
    picture.uiTimeStamp = std::max<int64_t>(time_hns, 0) / 10'000;  // milliseconds

    SFrameBSInfo info{};
    if (int rc = s.encoder->EncodeFrame(&picture, &info); rc != cmResultSuccess)
      return openh264_error("EncodeFrame", rc).context("ProcessInput");
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return common::ok();

    OutputResult out;
    out.status = OutputResult::Status::Sample;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t bytes = 0;
      for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<size_t>(layer.pNalLengthInByte[n]);
      out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    // OpenH264 writes constraint_set0 and 1 only (42c0); its Baseline output meets constraint_set2
    // too, and the viewer is told 42e0.
    mark_constrained_baseline(out.data);
    s.steer(static_cast<int64_t>(picture.uiTimeStamp), out.data.size());
    out.time_hns = time_hns;
    out.clean_point = info.eFrameType == videoFrameTypeIDR ? 1u : 0u;
    s.outputs.push_back(std::move(out));
    return common::ok();
  }

  common::Result<OutputResult> process_output(std::optional<uint32_t>) override {
    if (session_->outputs.empty()) {
      OutputResult none;
      none.status = OutputResult::Status::NeedMoreInput;
      return none;
    }
    OutputResult out = std::move(session_->outputs.front());
    session_->outputs.pop_front();
    return out;
  }

 private:
  std::shared_ptr<Session> session_;
};

class OpenH264Candidate : public Candidate {
 public:
  std::optional<std::string> friendly_name() override { return std::string("OpenH264"); }
  common::Result<std::unique_ptr<Transform>> activate() override {
    auto session = std::make_shared<Session>();
    if (int rc = WelsCreateSVCEncoder(&session->encoder); rc != 0 || !session->encoder) {
      session->encoder = nullptr;
      return openh264_error("WelsCreateSVCEncoder", rc);
    }
    return std::unique_ptr<Transform>(std::make_unique<OpenH264Transform>(std::move(session)));
  }
  void shutdown_object() override {}
};

class OpenH264Platform : public Platform {
 public:
  common::Status startup() override { return common::ok(); }
  void shutdown() override {}
  common::Result<std::vector<std::unique_ptr<Candidate>>> enumerate(bool hardware) override {
    std::vector<std::unique_ptr<Candidate>> list;
    if (!hardware) list.push_back(std::make_unique<OpenH264Candidate>());
    return list;
  }
  common::Result<std::unique_ptr<DeviceManager>> create_device_manager() override {
    return std::unique_ptr<DeviceManager>(std::make_unique<NullDeviceManager>());
  }
};

}  // namespace

std::shared_ptr<Platform> system_platform() { return std::make_shared<OpenH264Platform>(); }

}  // namespace encoder
