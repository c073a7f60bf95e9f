// The session's capture thread, "velkarion-capture": it owns the video pipeline, carries out the
// capture commands queued for it between frames, hands every encoded frame to the video pump and every
// pointer update to the pointer forwarder, and keeps the capture region and the display list published
// through two watches. The pipeline captures, converts and encodes synchronously on the calling thread,
// which is why all of this runs on a plain thread of its own and never on the runtime.
//
// Also here: the region follower, the runtime task that hands each new capture region to the input
// injector so that the viewer's pointer positions keep landing on the captured display.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/capture.h"
#include "capture/capture_region.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/watch.h"
#include "cursor/cursor.h"
#include "encoder/encoder.h"
#include "session/capture_command.h"
#include "session/control_channel.h"
#include "session/display_list.h"
#include "session/thread_name.h"

namespace platform::windows {
struct Backend;
}

namespace session {

// How long one frame step waits at most for the desktop to change (less while a change is pending).
inline constexpr std::chrono::milliseconds kFrameWait{15};

// What the capture thread uses of the video pipeline (platform/pipeline.h), as an interface so the
// loop can be driven by a scripted pipeline. Used from one thread only.
class CapturePipeline {
 public:
  virtual ~CapturePipeline() = default;
  virtual capture::CaptureRegion capture_region() const = 0;
  virtual common::Result<std::vector<encoder::EncodedFrame>> next_frame(std::chrono::nanoseconds wait) = 0;
  // The wait to pass to next_frame instead of `limit`: shorter while the pipeline holds a change it
  // still has to encode, so that encode does not wait for the desktop to change again.
  virtual std::chrono::nanoseconds frame_wait(std::chrono::nanoseconds limit) const { return limit; }
  virtual std::optional<cursor::PointerUpdate> take_pointer_update() = 0;
  virtual void request_keyframe() = 0;
  virtual common::Status set_bitrate(std::uint32_t bits_per_second) = 0;
  virtual common::Status set_downscale(bool enabled, std::uint32_t max_dimension) = 0;
  // Every display, in index order (the platform's list_displays).
  virtual common::Result<std::vector<capture::DisplayInfo>> displays() const = 0;
  virtual std::uint32_t display_index() const = 0;
  virtual common::Status switch_display(std::uint32_t index) = 0;
};

// Opens a pipeline: (display index, start instant, downscale enabled, maximum dimension).
using PipelineFactory = std::function<common::Result<std::unique_ptr<CapturePipeline>>(
    std::uint32_t index, std::chrono::steady_clock::time_point start, bool downscale_enabled,
    std::uint32_t max_dimension)>;

// platform::windows::open_pipeline over the system backend (DXGI/Media Foundation on Windows, X11/OpenH264
// on Linux), or over the given backend.
PipelineFactory system_pipeline_factory();
PipelineFactory pipeline_factory(const platform::windows::Backend& backend);

using CaptureRegionWriter = common::WatchSender<std::optional<capture::CaptureRegion>>;
using CaptureRegionReader = common::WatchReceiver<std::optional<capture::CaptureRegion>>;

// The thread's ends of the session's channels and watches, all held until the loop ends; releasing
// them is what tells the video pump, the pointer forwarder, the display-list sender and the region
// follower that capture is over.
struct CaptureThreadEnds {
  common::Sender<encoder::EncodedFrame> frames;
  CaptureCommandReceiver commands;
  CaptureRegionWriter capture_region;
  DisplayListWriter display_list;
  common::Sender<cursor::PointerUpdate> pointer;
};

// Publishes the pipeline's current region (kept only while the region watch has a reader) and a fresh
// display list with the captured display as active (kept only while the list watch has a reader). A
// failed enumeration is logged (WARN "could not enumerate displays") and leaves the old list.
void publish_display_list(const CapturePipeline& pipeline, const CaptureRegionWriter& capture_region,
                          const DisplayListWriter& display_list);

// The thread's body: opens the pipeline on display 0 without downscaling, then alternates between every
// queued command and one frame step until Stop, the loss of every command sender, a consumer that has
// gone, or a pipeline failure (ERROR "capture loop stopped" {err}). Returns when it has released the
// pipeline and, on return, the ends.
void capture_loop(const PipelineFactory& open, CaptureThreadEnds ends);

// The join handle of a running capture thread.
class CaptureThread {
 public:
  CaptureThread() = default;
  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&&) noexcept = default;
  // Releasing an unjoined handle lets the thread run on until one of its own ends.
  ~CaptureThread();

  bool joinable() const { return thread_.joinable(); }
  // Waits with no time limit until the thread has ended. True when it ended normally, false when an
  // unexpected failure escaped from the loop (or there was no thread to join).
  bool join();

 private:
  friend CaptureThread start_capture_thread(PipelineFactory open, CaptureThreadEnds ends);

  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_normally_;
};

// Starts "velkarion-capture" running capture_loop. A thread that cannot be started stops the process
// (ERROR "spawning the capture thread" {err}, then abort): a session cannot go on without it.
CaptureThread start_capture_thread(PipelineFactory open, CaptureThreadEnds ends);

// Capture threads started here that are still running (for tests that prove teardown).
int running_capture_threads();

// The region follower: for every new region in the watch, sets it on the slot's injector (INFO "input
// mapping follows the new capture region" {region}); an empty slot is left alone. Ends when the watch's
// writer is gone, or at once (WARN "injector mutex poisoned; input mapping not updated") when the
// slot's mutex is found poisoned.
boost::asio::awaitable<void> follow_capture_region(CaptureRegionReader regions, std::shared_ptr<InjectorSlot> slot);

}  // namespace session
