// What a viewer feels of the video path, measured on the real Linux backend (X11 capture, libyuv,
// OpenH264) under a private Xvfb at 1920x1080:
// - FrameTime: capture -> convert -> encode of one changed desktop frame, per scene and tier
//   (p50/p95 and the stages' means, the unthrottled frame rate, bytes per frame against the
//   tier's starting bitrate);
// - Sustained: the pipeline itself, 4 s of next_frame(15 ms) while a client animates the scene
//   (frames per second delivered, bitrate delivered against target, capture-thread CPU);
// - IdleDesktop: the pipeline on an unchanging desktop (capture-thread CPU per second).
// Scenes: "desktop" (text, a window moving, a scrolling pane) and "motion" (the whole screen moving).
// It reports figures and never fails on a time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "platform/pipeline.h"
#include "support/xvfb.h"

// Last: Xlib's macros (Status, None, Bool...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;
namespace pw = platform::windows;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
std::string g_display;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Draws one scene on the root window through its own X connection; step(i) changes it once.
class Scene {
 public:
  enum Kind { Desktop = 0, Motion = 1 };

  Scene(const std::string& display, int kind) : kind_(kind) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    root_ = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
    font_ = XLoadQueryFont(d_, "fixed");
    if (font_) XSetFont(d_, gc_, font_->fid);
    if (kind_ == Desktop) prepare_desktop();
    else prepare_motion();
    XSync(d_, False);
  }
  ~Scene() {
    if (!d_) return;
    if (window_) XDestroyWindow(d_, window_);
    if (pixmap_) XFreePixmap(d_, pixmap_);
    if (font_) XFreeFont(d_, font_);
    XFreeGC(d_, gc_);
    XSetWindowBackground(d_, root_, 0x000000);
    XClearWindow(d_, root_);
    XSync(d_, False);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  void step(int i) {
    if (kind_ == Desktop) step_desktop(i);
    else step_motion(i);
    XSync(d_, False);
  }

 private:
  void text_line(Drawable target, int x, int y, int n) {
    static const char* words[] = {"Invoice", "total", "printer", "queue", "settings", "network", "driver",
                                  "update", "restart", "the", "and", "service", "folder", "backup", "report"};
    std::string line;
    for (int w = 0; w < 12; ++w) {
      line += words[(n * 7 + w * 3) % 15];
      line += ' ';
    }
    XSetForeground(d_, gc_, 0x202020);
    if (font_) {
      XDrawString(d_, target, gc_, x, y, line.c_str(), static_cast<int>(line.size()));
    } else {
      // No core font: word-shaped strokes instead.
      for (int w = 0, cx = x; w < 12; ++w) {
        const int len = 20 + (n * 13 + w * 29) % 50;
        XFillRectangle(d_, target, gc_, cx, y - 9, len, 10);
        cx += len + 6;
      }
    }
  }

  void prepare_desktop() {
    XSetWindowBackground(d_, root_, 0xE8ECF0);
    XClearWindow(d_, root_);
    for (int row = 0; row < 70; ++row) text_line(root_, 20, 20 + row * 15, row);
    // A document window whose content the server repaints itself as it moves (a background pixmap).
    pixmap_ = XCreatePixmap(d_, root_, 640, 420, DefaultDepth(d_, DefaultScreen(d_)));
    XSetForeground(d_, gc_, 0xFFFFFF);
    XFillRectangle(d_, pixmap_, gc_, 0, 0, 640, 420);
    XSetForeground(d_, gc_, 0x2B5797);
    XFillRectangle(d_, pixmap_, gc_, 0, 0, 640, 28);
    for (int row = 0; row < 24; ++row) text_line(pixmap_, 10, 48 + row * 15, row + 100);
    window_ = XCreateSimpleWindow(d_, root_, 100, 300, 640, 420, 1, 0x000000, 0xFFFFFF);
    XSetWindowBackgroundPixmap(d_, window_, pixmap_);
    XMapWindow(d_, window_);
    XClearWindow(d_, window_);
    // The scrolling pane.
    XSetForeground(d_, gc_, 0xFFFFFF);
    XFillRectangle(d_, root_, gc_, kPaneX, kPaneY, kPaneW, kPaneH);
  }

  void step_desktop(int i) {
    // The window glides to and fro across the left half.
    const int x = 60 + (i * 9) % 500;
    const int y = 260 + (i * 4) % 200;
    XMoveWindow(d_, window_, x, y);
    // The pane scrolls by one line and a new line appears at its bottom.
    XCopyArea(d_, root_, root_, gc_, kPaneX, kPaneY + 15, kPaneW, kPaneH - 15, kPaneX, kPaneY);
    XSetForeground(d_, gc_, 0xFFFFFF);
    XFillRectangle(d_, root_, gc_, kPaneX, kPaneY + kPaneH - 15, kPaneW, 15);
    text_line(root_, kPaneX + 8, kPaneY + kPaneH - 4, i);
  }

  void prepare_motion() {
    // A detailed picture larger than the screen; each step shows another part of it.
    const int w = kWidth + kPanW, h = kHeight + kPanH;
    pixmap_ = XCreatePixmap(d_, root_, w, h, DefaultDepth(d_, DefaultScreen(d_)));
    XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), DefaultDepth(d_, DefaultScreen(d_)), ZPixmap,
                               0, nullptr, w, 64, 32, 0);
    std::vector<char> data(static_cast<std::size_t>(img->bytes_per_line) * 64);
    img->data = data.data();
    std::uint32_t seed = 12345;
    for (int band = 0; band < h; band += 64) {
      for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < w; ++x) {
          const int gy = band + y;
          seed = seed * 1664525u + 1013904223u;
          const unsigned r = static_cast<unsigned>((x / 3 + gy / 5) & 0xFF);
          const unsigned g = static_cast<unsigned>(((x * x + gy * gy) / 97) & 0xFF);
          const unsigned b = static_cast<unsigned>(((x ^ gy) + (seed >> 28)) & 0xFF);
          XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
        }
      }
      XPutImage(d_, pixmap_, gc_, img, 0, 0, 0, band, w, std::min(64, h - band));
    }
    img->data = nullptr;
    XDestroyImage(img);
  }

  void step_motion(int i) {
    const int ox = (i * 11) % kPanW, oy = (i * 7) % kPanH;
    XCopyArea(d_, pixmap_, root_, gc_, ox, oy, kWidth, kHeight, 0, 0);
  }

  static constexpr int kPaneX = 1180, kPaneY = 200, kPaneW = 640, kPaneH = 600;
  static constexpr int kPanW = 480, kPanH = 320;

  int kind_;
  Display* d_ = nullptr;
  Window root_ = 0;
  GC gc_{};
  XFontStruct* font_ = nullptr;
  Window window_ = 0;
  Pixmap pixmap_ = 0;
};

// Steps a scene continuously (about 60 changes a second) until destroyed.
class Animator {
 public:
  explicit Animator(int kind) : thread_([this, kind] {
      Scene scene(g_display, kind);
      for (int i = 0; scene.ok() && !stop_; ++i) {
        scene.step(i);
        std::this_thread::sleep_for(16ms);
      }
    }) {}
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const char* scene_name(int kind) { return kind == Scene::Desktop ? "desktop" : "motion"; }

void label(benchmark::State& state) {
  const auto limit = static_cast<std::uint32_t>(state.range(1));
  const pw::EncodeSize size = pw::encode_size(kWidth, kHeight, limit != 0, limit);
  state.SetLabel(std::string(scene_name(static_cast<int>(state.range(0)))) + " " + std::to_string(size.width) + "x" +
                 std::to_string(size.height) + " @" + std::to_string(size.bitrate / 1000) + "kb/s");
}

// capture -> convert -> encode of one changed frame, the chain driven directly so that each stage
// can be timed; the scene changes between frames outside the timing.
void BM_FrameTime(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto limit = static_cast<std::uint32_t>(state.range(1));
  label(state);
  Scene scene(g_display, kind);
  if (!scene.ok()) return state.SkipWithError("cannot connect to the X server");
  auto dup = capture::open_display(0);
  if (!dup) return state.SkipWithError(dup.error().to_string().c_str());
  const pw::Backend backend = pw::system_backend();
  auto chain = pw::build_encode_chain(backend, dup->device(), kWidth, kHeight, limit != 0, limit);
  if (!chain) return state.SkipWithError(chain.error().to_string().c_str());
  const std::uint32_t bitrate = chain->encoder->settings.bitrate;

  auto run_once = [&](int i, double* cap, double* conv, double* enc, std::size_t* bytes) -> bool {
    using C = std::chrono::steady_clock;
    const auto t0 = C::now();
    auto frame = capture::acquire_frame(*dup, 500ms);
    if (!frame || !*frame) return false;
    const auto t1 = C::now();
    auto nv12 = color::convert(*chain->converter, (*frame)->texture);
    if (!nv12) return false;
    const auto t2 = C::now();
    encoder::Nv12Frame in{nv12->width, nv12->height, nv12->y, static_cast<std::uint32_t>(nv12->y_stride),
                          nv12->uv, static_cast<std::uint32_t>(nv12->uv_stride), nv12->native};
    auto out = encoder::encode_frame(*chain->encoder, in, std::chrono::milliseconds(33) * i);
    if (!out) return false;
    const auto t3 = C::now();
    capture::release_frame(*dup);
    *cap = std::chrono::duration<double, std::milli>(t1 - t0).count();
    *conv = std::chrono::duration<double, std::milli>(t2 - t1).count();
    *enc = std::chrono::duration<double, std::milli>(t3 - t2).count();
    *bytes = 0;
    for (const auto& f : *out) *bytes += f.data.size();
    return true;
  };

  // The first frame is the whole desktop and a keyframe: not what a steady stream costs.
  double c, v, e;
  std::size_t b;
  scene.step(0);
  if (!run_once(0, &c, &v, &e, &b)) return state.SkipWithError("no first frame");

  std::vector<double> total, cap, conv, enc;
  std::size_t bytes = 0;
  int i = 1;
  for (auto _ : state) {
    scene.step(i);
    if (!run_once(i, &c, &v, &e, &b)) return state.SkipWithError("capture, conversion or encoding failed");
    ++i;
    total.push_back(c + v + e);
    cap.push_back(c);
    conv.push_back(v);
    enc.push_back(e);
    bytes += b;
    state.SetIterationTime((c + v + e) / 1000.0);
  }
  const double frames = static_cast<double>(total.size());
  state.counters["p50_ms"] = percentile(total, 0.50);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["capture_ms"] = mean(cap);
  state.counters["convert_ms"] = mean(conv);
  state.counters["encode_ms"] = mean(enc);
  state.counters["max_fps"] = 1000.0 / std::max(mean(total), 1e-6);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / std::max(frames, 1.0);
  state.counters["target_bytes_per_frame"] = bitrate / 8.0 / 30.0;
}

// The pipeline as the session runs it, with the scene animating on another connection.
void BM_Sustained(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto limit = static_cast<std::uint32_t>(state.range(1));
  label(state);
  auto p = pw::open_pipeline(0, std::chrono::steady_clock::now(), limit != 0, limit);
  if (!p) return state.SkipWithError(p.error().to_string().c_str());
  const std::uint32_t bitrate = pw::encode_size(kWidth, kHeight, limit != 0, limit).bitrate;

  std::size_t frames = 0, bytes = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    Animator animator(kind);
    // Let the animation start, the first (whole-desktop) keyframe and the first full change of the
    // scene go by, and the rate control settle: what is measured is the stream as it runs on.
    for (const auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;)
      (void)(*p)->next_frame(15ms);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    while (std::chrono::steady_clock::now() - t0 < 4s) {
      auto r = (*p)->next_frame(15ms);
      if (!r) return state.SkipWithError(r.error().to_string().c_str());
      frames += r->size();
      for (const auto& f : *r) bytes += f.data.size();
    }
    cpu += thread_cpu_seconds() - cpu0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["fps"] = static_cast<double>(frames) / seconds;
  state.counters["kbps"] = static_cast<double>(bytes) * 8.0 / seconds / 1000.0;
  state.counters["target_kbps"] = bitrate / 1000.0;
  state.counters["kbps_over_target"] = static_cast<double>(bytes) * 8.0 / seconds / bitrate;
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / std::max<double>(static_cast<double>(frames), 1.0);
  state.counters["cpu_percent"] = 100.0 * cpu / seconds;
}

// An unchanging desktop: the loop only waits for the next frame.
void BM_IdleDesktop(benchmark::State& state) {
  auto p = pw::open_pipeline(0, std::chrono::steady_clock::now(), false, 0);
  if (!p) return state.SkipWithError(p.error().to_string().c_str());
  // The first frame is the whole desktop.
  for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;)
    (void)(*p)->next_frame(15ms);
  std::size_t frames = 0, turns = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    while (std::chrono::steady_clock::now() - t0 < 4s) {
      auto r = (*p)->next_frame(15ms);
      if (!r) return state.SkipWithError(r.error().to_string().c_str());
      frames += r->size();
      ++turns;
    }
    cpu += thread_cpu_seconds() - cpu0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["loop_turns_per_s"] = static_cast<double>(turns) / seconds;
  state.counters["cpu_percent"] = 100.0 * cpu / seconds;
  state.counters["cpu_us_per_turn"] = 1e6 * cpu / std::max<double>(static_cast<double>(turns), 1.0);
}

BENCHMARK(BM_FrameTime)
    ->ArgNames({"scene", "limit"})
    ->ArgsProduct({{Scene::Desktop, Scene::Motion}, {0, 1280, 854}})
    ->Iterations(150)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sustained)
    ->ArgNames({"scene", "limit"})
    ->ArgsProduct({{Scene::Desktop, Scene::Motion}, {0, 1280, 854}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleDesktop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  auto server = test_support::Xvfb::start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", &error);
  if (!server) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", error.c_str());
    return 1;
  }
  test_support::ScopedDisplay display(server->display());
  g_display = server->display();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
