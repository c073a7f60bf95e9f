/*
 * Starts GStreamer once per process, routes its and GLib's messages into our log, and runs the
 * thread whose GLib context pipeline work is invoked on. The first init_gstreamer call settles the
 * outcome, and later calls return it again. Holders share one loop through a weak pointer; when
 * the last lets go, a quit is queued and the detached thread winds down alone, counted until its
 * context reference is given back.
 */
#include "webrtc/gst_base.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <gst/gst.h>
#include <pthread.h>

#include "common/log.h"
#include "common/running_threads.h"
#include "common/text.h"
#include "webrtc/portable.h"

namespace webrtc::detail {
namespace {

using common::logging::Level;

constexpr const char* kTarget = "gstreamer";

Level from_gst(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return Level::Error;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME: return Level::Warn;
    case GST_LEVEL_INFO: return Level::Info;
    case GST_LEVEL_DEBUG: return Level::Debug;
    default: return Level::Trace;
  }
}

void forward_gst(GstDebugCategory* category, GstDebugLevel level, const gchar* /*file*/, const gchar* function,
                 gint /*line*/, GObject* /*object*/, GstDebugMessage* message, gpointer) {
  Level ours = from_gst(level);
  // Asked before the text is fetched, because GStreamer formats a message only when
  // gst_debug_message_get is called.
  if (!common::logging::enabled(ours, kTarget)) return;
  const gchar* text = gst_debug_message_get(message);
  common::logging::emit(ours, kTarget, webrtc::redact_turn_credentials(text ? text : ""),
                        {{"category", gst_debug_category_get_name(category)}, {"function", function ? function : ""}});
}

void forward_glib(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  Level ours = Level::Debug;
  // The flags are a bit mask that may also carry the fatal or recursion bit, so bits are tested,
  // most severe first.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ours = Level::Error;
  else if (flags & G_LOG_LEVEL_WARNING) ours = Level::Warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ours = Level::Info;
  if (!common::logging::enabled(ours, kTarget)) return;
  common::logging::emit(ours, kTarget, webrtc::redact_turn_credentials(message ? message : ""),
                        {{"domain", domain ? domain : ""}});
}

// GStreamer only formats messages at or above its threshold, so it follows what our filter lets through
// for "gstreamer" (unless a developer set GST_DEBUG).
GstDebugLevel threshold_from_filter() {
  if (common::logging::enabled(Level::Trace, kTarget)) return GST_LEVEL_TRACE;
  if (common::logging::enabled(Level::Debug, kTarget)) return GST_LEVEL_DEBUG;
  if (common::logging::enabled(Level::Info, kTarget)) return GST_LEVEL_INFO;
  if (common::logging::enabled(Level::Warn, kTarget)) return GST_LEVEL_FIXME;
  if (common::logging::enabled(Level::Error, kTarget)) return GST_LEVEL_ERROR;
  return GST_LEVEL_NONE;
}

std::once_flag g_init_once;
std::string g_init_error;  // empty: started

}  // namespace

common::Status init_gstreamer() {
  // A failure is final: the lambda returns normally, so call_once counts it as done and the stored
  // error answers every later call.
  std::call_once(g_init_once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      g_init_error = error ? error->message : "unknown failure";
      if (error) g_error_free(error);
      return;
    }
    // Left in place, the default function would also print each message itself, past our filter
    // and the redaction.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(forward_gst, nullptr, nullptr);
    // With GST_DEBUG set, gst_init_check has already taken the thresholds from it; forward_gst
    // still applies our own filter.
    if (!common::env("GST_DEBUG")) {
      GstDebugLevel level = threshold_from_filter();
      gst_debug_set_active(level != GST_LEVEL_NONE);
      gst_debug_set_default_threshold(level);
    }
    g_log_set_default_handler(forward_glib, nullptr);
    // Looked up now so that a missing plugin is named at start-up instead of failing later inside
    // a pipeline.
    for (const char* element : {"webrtcbin", "appsrc", "rtph264pay", "capssetter", "nicesrc", "dtlsdec", "srtpenc",
                                "sctpenc", "rtpbin"}) {
      GstElementFactory* factory = gst_element_factory_find(element);
      if (!factory) {
        g_init_error = std::string("the GStreamer element ") + element + " is missing";
        return;
      }
      gst_object_unref(factory);
    }
  });
  if (!g_init_error.empty()) return common::make_error("starting GStreamer: {}", g_init_error);
  return common::ok();
}

namespace {
std::mutex g_loop_mutex;
std::weak_ptr<GstLoop> g_loop;  // guarded by g_loop_mutex

// Loop threads not yet ended.
common::RunningThreads& loop_threads() {
  // Never deleted, since a detached loop thread may still call ended() while the process destroys
  // its statics.
  static common::RunningThreads* threads = new common::RunningThreads;
  return *threads;
}

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
// GLib calls this once the job has run, or when the context goes with the job still queued, so
// captures are released either way.
void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }
gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}
}  // namespace

GstLoop::GstLoop() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The thread gets its own references, because the destructor gives back the members' while the
  // loop may still be running.
  GMainContext* ctx = g_main_context_ref(context_);
  GMainLoop* loop = g_main_loop_ref(loop_);
  // Counted before the thread exists, so a wait that begins right away cannot miss it.
  loop_threads().started();
  thread_ = std::thread([ctx, loop] {
    pthread_setname_np(pthread_self(), "vca-gstreamer");
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop);
    // Jobs still queued are freed here, and with them the last references to torn-down pipelines.
    g_main_context_unref(ctx);
    loop_threads().ended();
  });
}

GstLoop::~GstLoop() {
  // A quit source rather than g_main_loop_quit, so a loop that has not started running yet still ends.
  GSource* source = g_idle_source_new();
  // The source holds its own loop reference. Its idle priority lets jobs already queued at default
  // priority run before the quit.
  g_source_set_callback(source, quit_loop, g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(source, context_);
  g_source_unref(source);
  // Never waited for: the last holder may be a GStreamer thread, or the loop thread itself.
  thread_.detach();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::shared_ptr<GstLoop> GstLoop::acquire() {
  std::lock_guard lock(g_loop_mutex);
  auto loop = g_loop.lock();
  if (!loop) {
    // An expired pointer may belong to a loop whose thread is still winding down, so two threads
    // can exist briefly.
    loop = std::shared_ptr<GstLoop>(new GstLoop());
    g_loop = loop;
  }
  return loop;
}

void GstLoop::invoke(std::function<void()> fn) {
  // On the loop thread the job runs before this returns, so the caller must not hold a mutex the
  // job locks.
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(fn)), free_job);
}

bool made_by(GstElement* element, const char* factory_name) {
  GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
  return factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0;
}

GstElement* find_by_factory(GstElement* bin, const char* factory_name) {
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (made_by(element, factory_name)) {
          // Takes a reference of its own, as the reset below gives back the one held by the
          // iterator's value.
          found = static_cast<GstElement*>(gst_object_ref(element));
          done = true;
        }
        g_value_reset(&item);
        break;
      }
      // The bin changed during the walk, which starts over; nothing has been kept yet, so seeing
      // elements twice does no harm.
      case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
      default: done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace webrtc::detail

namespace webrtc {

// Covers every loop thread, including ones winding down. A loop still held keeps its thread
// counted, so holders must let go first.
bool wait_for_gstreamer_loop_end(std::chrono::milliseconds limit) {
  return detail::loop_threads().wait_until_none(limit);
}

}  // namespace webrtc
