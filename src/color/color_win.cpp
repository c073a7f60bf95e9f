// BGRA -> NV12 with scaling on the GPU: the Direct3D 11 video processor on the capture device. No
// pixel passes through system memory; one NV12 texture is created per converter and overwritten by
// every conversion.
#include <windows.h>
#include <d3d11.h>

#include <algorithm>

#include "capture/com_ptr.h"
#include "color/color.h"
#include "common/log.h"
#include "common/os_error.h"

namespace color {
namespace {

using capture::ComPtr;

common::Error call_error(HRESULT hr, std::string text) {
  return common::Error(common::os_error_text(static_cast<int>(hr))).context(std::move(text));
}

class VideoProcessorConverter final : public ColorConverter {
 public:
  VideoProcessorConverter(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t w, std::uint32_t h)
      : ColorConverter(in_w, in_h, w, h) {}

  common::Result<Nv12Frame> convert(const capture::Surface& source) override {
    auto* texture = static_cast<ID3D11Texture2D*>(source.native);
    if (texture == nullptr) return common::Error("the captured surface has no Direct3D texture");

    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC ivd{};
    ivd.FourCC = 0;
    ivd.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    ivd.Texture2D.MipSlice = 0;
    ivd.Texture2D.ArraySlice = 0;
    ComPtr<ID3D11VideoProcessorInputView> input_view;
    HRESULT hr = video_device.get()->CreateVideoProcessorInputView(texture, enumerator.get(), &ivd, input_view.put());
    if (SUCCEEDED(hr) && !input_view) hr = E_POINTER;
    if (FAILED(hr)) return call_error(hr, "CreateVideoProcessorInputView");

    // The input size is the desktop size rounded up to even; the source rectangle never reaches past
    // the captured texture itself (an odd desktop is one pixel narrower than the input size).
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    RECT src{0, 0, static_cast<LONG>(std::min<UINT>(input_width(), desc.Width)),
             static_cast<LONG>(std::min<UINT>(input_height(), desc.Height))};
    RECT dst{0, 0, static_cast<LONG>(width()), static_cast<LONG>(height())};
    video_context->VideoProcessorSetStreamSourceRect(processor.get(), 0, TRUE, &src);
    video_context->VideoProcessorSetStreamDestRect(processor.get(), 0, TRUE, &dst);

    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.OutputIndex = 0;
    stream.InputFrameOrField = 0;
    stream.PastFrames = 0;
    stream.FutureFrames = 0;
    stream.pInputSurface = input_view.get();
    hr = video_context->VideoProcessorBlt(processor.get(), output_view.get(), 0, 1, &stream);
    if (FAILED(hr)) return call_error(hr, "VideoProcessorBlt");

    Nv12Frame out;
    out.native = this->texture.get();
    out.width = width();
    out.height = height();
    return out;
  }

  // Released in reverse order of creation when the converter goes.
  ComPtr<ID3D11VideoDevice> video_device;
  ComPtr<ID3D11VideoContext> video_context;
  ComPtr<ID3D11VideoProcessor> processor;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<ID3D11VideoProcessorOutputView> output_view;
};

}  // namespace

common::Result<std::unique_ptr<ColorConverter>> create_platform_converter(capture::DeviceHandle handle,
                                                                          std::uint32_t in_w, std::uint32_t in_h,
                                                                          std::uint32_t w, std::uint32_t h) {
  auto* device = static_cast<ID3D11Device*>(handle.native);
  if (device == nullptr) return common::Error("no Direct3D 11 device was given to the colour converter");
  // Everything made so far is released by the converter's members if a later step fails.
  auto c = std::make_unique<VideoProcessorConverter>(in_w, in_h, w, h);

  HRESULT hr = device->QueryInterface(__uuidof(ID3D11VideoDevice), reinterpret_cast<void**>(c->video_device.put()));
  if (SUCCEEDED(hr) && !c->video_device) hr = E_POINTER;
  if (FAILED(hr)) return call_error(hr, "this GPU or driver does not expose the D3D11 video device");

  {
    ComPtr<ID3D11DeviceContext> immediate;
    device->GetImmediateContext(immediate.put());
    if (!immediate) return common::Error("device has no immediate context");
    hr = immediate->QueryInterface(__uuidof(ID3D11VideoContext), reinterpret_cast<void**>(c->video_context.put()));
    if (SUCCEEDED(hr) && !c->video_context) hr = E_POINTER;
    if (FAILED(hr)) return call_error(hr, "this driver does not expose a D3D11 video context");
  }  // the immediate context itself is not kept

  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = DXGI_RATIONAL{30, 1};
  content.InputWidth = in_w;
  content.InputHeight = in_h;
  content.OutputFrameRate = DXGI_RATIONAL{30, 1};
  content.OutputWidth = w;
  content.OutputHeight = h;
  content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  hr = c->video_device->CreateVideoProcessorEnumerator(&content, c->enumerator.put());
  if (SUCCEEDED(hr) && !c->enumerator) hr = E_POINTER;
  if (FAILED(hr)) return call_error(hr, "CreateVideoProcessorEnumerator");
  hr = c->video_device->CreateVideoProcessor(c->enumerator.get(), 0, c->processor.put());
  if (SUCCEEDED(hr) && !c->processor) hr = E_POINTER;
  if (FAILED(hr)) return call_error(hr, "CreateVideoProcessor");

  D3D11_TEXTURE2D_DESC td{};
  td.Width = w;
  td.Height = h;
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.Format = DXGI_FORMAT_NV12;
  td.SampleDesc.Count = 1;
  td.SampleDesc.Quality = 0;
  td.Usage = D3D11_USAGE_DEFAULT;
  td.BindFlags = D3D11_BIND_RENDER_TARGET;
  td.CPUAccessFlags = 0;
  td.MiscFlags = 0;
  hr = device->CreateTexture2D(&td, nullptr, c->texture.put());
  if (FAILED(hr)) return call_error(hr, "CreateTexture2D for the NV12 destination");
  if (!c->texture) return common::Error("CreateTexture2D returned nothing");

  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC ovd{};
  ovd.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  ovd.Texture2D.MipSlice = 0;
  hr = c->video_device->CreateVideoProcessorOutputView(c->texture.get(), c->enumerator.get(), &ovd,
                                                        c->output_view.put());
  if (FAILED(hr)) return call_error(hr, "CreateVideoProcessorOutputView");
  if (!c->output_view) return common::Error("no output view was created");

  VCA_INFO(kLogTarget, "GPU colour converter ready (BGRA to NV12)", {"input_width", in_w}, {"input_height", in_h},
           {"width", w}, {"height", h}, {"fps", 30});
  std::unique_ptr<ColorConverter> out = std::move(c);
  return out;
}

}  // namespace color
