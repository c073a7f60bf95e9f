// Internal to the adapter: how GStreamer's signals reach our state, shared by the peer connection, its
// data channels and its video track.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <glib-object.h>

#include "common/posting_handler.h"

namespace webrtc::detail {

inline constexpr const char* kTarget = "velkarion_connect_agent::webrtc";

inline std::string gerror_text(GError* e) { return e && e->message ? e->message : "unknown failure"; }

// GStreamer signal handlers hold only a weak reference to our state.
template <typename Owner>
struct Box {
  std::weak_ptr<Owner> owner;
};
template <typename Owner>
void free_box(gpointer data, GClosure*) {
  delete static_cast<Box<Owner>*>(data);
}
template <typename Owner>
std::shared_ptr<Owner> owner_of(gpointer data) {
  return static_cast<Box<Owner>*>(data)->owner.lock();
}

// One connected handler. It holds a reference to the object it listens to until it is disconnected:
// webrtcbin lets go of a data channel once the viewer has closed it, and a handler that only pointed at
// the channel would then ask GLib about an object already freed. Disconnected (and the reference given
// back) by disconnect() or when it goes; moved, never copied.
class SignalRef {
 public:
  SignalRef() = default;
  SignalRef(gpointer instance, gulong id) : instance_(id != 0 ? g_object_ref(instance) : nullptr), id_(id) {}
  SignalRef(SignalRef&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  SignalRef& operator=(SignalRef&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::exchange(other.instance_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalRef(const SignalRef&) = delete;
  SignalRef& operator=(const SignalRef&) = delete;
  ~SignalRef() { disconnect(); }

  void disconnect() {
    if (!instance_) return;
    if (g_signal_handler_is_connected(instance_, id_)) g_signal_handler_disconnect(instance_, id_);
    g_object_unref(std::exchange(instance_, nullptr));
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;  // our reference, while connected
  gulong id_ = 0;
};

template <typename Owner>
SignalRef connect(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Owner>& owner) {
  gulong id = g_signal_connect_data(instance, signal, callback, new Box<Owner>{owner}, free_box<Owner>,
                                    static_cast<GConnectFlags>(0));
  return {instance, id};
}

inline void disconnect_all(std::vector<SignalRef>& signals) {
  for (auto& s : signals) s.disconnect();
  signals.clear();
}

// Every post from a GStreamer thread passes the gate of its peer connection. close() shuts the gate,
// waiting for posts already under way, so no GStreamer thread (a late gathering or state signal, a
// message in flight) posts to the runtime after close() returned: the runtime may be gone by then.
struct PostGate {
  std::shared_mutex mutex;
  bool open = true;

  // Runs `f` only while the gate is open, and holds the gate open while it runs.
  template <typename F>
  void run(F&& f) {
    std::shared_lock lock(mutex);
    if (open) std::forward<F>(f)();
  }
  template <typename Executor, typename F>
  void post(const Executor& ex, F&& f) {
    run([&] { boost::asio::post(ex, std::forward<F>(f)); });
  }
  void shut() {
    std::unique_lock lock(mutex);
    open = false;
  }
};

// An awaiting coroutine's handler as the gated posting handler calls it (error code first), with the
// coroutine's own executor.
template <typename Handler>
struct ValueOnly {
  using executor_type = boost::asio::associated_executor_t<Handler>;
  Handler handler;
  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler); }
  template <typename T>
  void operator()(boost::system::error_code, T value) && {
    std::move(handler)(std::move(value));
  }
};

// Completes an awaiting coroutine from any thread (a promise's, GStreamer's loop), on the coroutine's
// own executor; once that executor's context has ended, the completion is dropped rather than posted
// into it (common/posting_handler.h). Only the first completion counts.
// Not a coroutine itself: GCC 12 mishandles by-value lambda parameters of coroutines.
template <typename T, typename Start>
boost::asio::awaitable<T> async_call(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto complete = common::detail::posting_handler<T>(ValueOnly<Handler>{std::move(handler)},
                                                           boost::asio::cancellation_slot());
        auto done = std::make_shared<std::atomic<bool>>(false);
        start(std::function<void(T)>([complete = std::move(complete), done](T value) {
          if (done->exchange(true)) return;
          complete(boost::system::error_code(), std::move(value));
        }));
      },
      boost::asio::use_awaitable);
}

}  // namespace webrtc::detail
