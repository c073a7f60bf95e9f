// Internal to the adapter: GStreamer start-up with log forwarding, and the thread with our own GLib main
// context on which pipelines are built and torn down.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include <glib.h>
#include <gst/gst.h>

#include "common/result.h"

namespace webrtc::detail {

common::Status init_gstreamer();

// Whether `element` was made by the factory named `factory_name` (webrtcbin's inner elements are
// known only by their factory).
bool made_by(GstElement* element, const char* factory_name);
// The first element below `bin`, at any depth, made by that factory, with a reference the caller
// gives back; nullptr when there is none.
GstElement* find_by_factory(GstElement* bin, const char* factory_name);

// The "vca-gstreamer" thread. Held by every live peer connection; the thread ends when the last holder
// lets go.
class GstLoop {
 public:
  static std::shared_ptr<GstLoop> acquire();
  ~GstLoop();

  // Runs `fn` on the loop thread, after every job invoked before it (at once when called there).
  void invoke(std::function<void()> fn);
  GMainContext* context() const { return context_; }

 private:
  GstLoop();
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace webrtc::detail
