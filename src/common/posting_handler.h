// How the in-process channel and the watch keep a waiting Asio handler: type-erased, and completed by
// posting to the waiter's own executor, so a producer on any thread (a window's, a GStreamer or capture
// thread) never runs the waiter's code.
//
// A producer may complete or drop its end after the waiter's execution context has ended (a window's
// thread outliving the process's runtime, a test's io_context destroyed under a running thread). So the
// waiting handler belongs to its context: a service of the context keeps every handler still waiting,
// and the context's shutdown destroys them there, on the thread ending it, while its scheduler still
// exists. A completion that comes after that finds nothing and is dropped instead of posted into a
// context that is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

namespace common::detail {

template <typename V>
using PostingHandler = std::function<void(boost::system::error_code, V)>;

// A waiting handler as its context's shutdown sees it.
class PendingHandler {
 public:
  virtual ~PendingHandler() = default;
  // Destroys the handler uncompleted; called once the context has shut down, so nothing else touches it.
  virtual void abandon() = 0;
};

// Whether a context still takes completions, and the handlers waiting on it. Outlives the context: a
// producer holds it, not the context.
struct ContextGate {
  std::mutex mutex;
  std::condition_variable posts_done;
  bool open = true;
  int posting = 0;  // completions let through the gate whose post has not returned yet
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::weak_ptr<PendingHandler>> pending;

  // Ends the context's completions and destroys its waiting handlers here, outside the lock: a handler's
  // destruction can end a coroutine whose channels drop their own waiters, which come back here. A
  // completion already let through is waited for: its work reaches the context's queue while the queue
  // still exists, and the queue's shutdown destroys it if it never runs.
  void close() {
    std::vector<std::shared_ptr<PendingHandler>> abandoned;
    {
      std::unique_lock lock(mutex);
      open = false;
      posts_done.wait(lock, [this] { return posting == 0; });
      for (auto& [id, weak] : pending)
        if (auto p = weak.lock()) abandoned.push_back(std::move(p));
      pending.clear();
    }
    for (auto& p : abandoned) p->abandon();
  }

  // Lets one completion through; false once the context has shut down. A true must be followed by
  // posted() once its post returned.
  bool let_through_locked() {
    if (!open) return false;
    ++posting;
    return true;
  }
  void posted() {
    std::lock_guard lock(mutex);
    if (--posting == 0) posts_done.notify_all();
  }
};

// The gate of one execution context, closed by the context's shutdown, which runs before the services
// it already had when the first waiter came (its scheduler among them) are shut down.
class ContextGateService final : public boost::asio::execution_context::service {
 public:
  using key_type = ContextGateService;
  static inline boost::asio::execution_context::id id;

  explicit ContextGateService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), gate_(std::make_shared<ContextGate>()) {}

  const std::shared_ptr<ContextGate>& gate() const { return gate_; }

 private:
  void shutdown() override { gate_->close(); }

  std::shared_ptr<ContextGate> gate_;
};

template <typename Executor>
inline constexpr bool kLivesUntilExit = false;
// The system context lives until the process exits: there is no end of it to outlive.
template <typename Blocking, typename Relationship, typename Allocator>
inline constexpr bool kLivesUntilExit<boost::asio::basic_system_executor<Blocking, Relationship, Allocator>> = true;

// One waiting handler, registered with its context's gate.
template <typename ConcreteHandler, typename Executor>
class GatedHandler final : public PendingHandler {
 public:
  GatedHandler(ConcreteHandler handler, Executor ex, boost::asio::cancellation_slot slot)
      : handler_(std::move(handler)), ex_(std::move(ex)), slot_(slot) {}

  ~GatedHandler() override {
    if (!gate_) return;
    std::lock_guard lock(gate_->mutex);
    gate_->pending.erase(id_);
  }

  // Joins the gate of the handler's context; without one (the system context) it is never abandoned.
  void enrol(const std::shared_ptr<GatedHandler>& self) {
    if constexpr (!kLivesUntilExit<Executor>) {
      auto& context = boost::asio::query(ex_, boost::asio::execution::context);
      gate_ = boost::asio::use_service<ContextGateService>(context).gate();
      std::lock_guard lock(gate_->mutex);
      // A context that has shut down runs nothing more: the handler stays here and is destroyed with
      // the producer's copy.
      if (!gate_->open) return;
      id_ = ++gate_->next_id;
      gate_->pending.emplace(id_, self);
    }
  }

  // Posts the completion to the handler's executor; drops it when the context has shut down (its
  // shutdown destroyed the handler) or the handler was already completed. The post itself runs outside
  // the gate's lock, so an executor whose hand-over waits (for the thread that runs it) never holds up
  // another waiter's enrolment or completion.
  template <typename V>
  void complete(boost::system::error_code ec, V value) {
    std::optional<ConcreteHandler> handler;
    {
      std::unique_lock<std::mutex> lock;
      if (gate_) {
        lock = std::unique_lock(gate_->mutex);
        if (!handler_ || !gate_->let_through_locked()) return;
        gate_->pending.erase(id_);
      } else if (!handler_) {
        return;
      }
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    struct PostReturned {
      ContextGate* gate;
      ~PostReturned() {
        if (gate) gate->posted();
      }
    } returned{gate_.get()};
    boost::asio::post(ex_, [handler = std::move(*handler), slot = slot_, ec, v = std::move(value)]() mutable {
      // The slot is cleared on the waiter's executor, where any cancellation is emitted too.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, std::move(v));
    });
  }

  void abandon() override { handler_.reset(); }

 private:
  std::optional<ConcreteHandler> handler_;
  Executor ex_;
  boost::asio::cancellation_slot slot_;
  std::shared_ptr<ContextGate> gate_;
  uint64_t id_ = 0;
};

template <typename V, typename ConcreteHandler>
PostingHandler<V> posting_handler(ConcreteHandler&& handler, boost::asio::cancellation_slot slot) {
  using Handler = std::decay_t<ConcreteHandler>;
  auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  using Gated = GatedHandler<Handler, decltype(ex)>;
  auto gated = std::make_shared<Gated>(std::forward<ConcreteHandler>(handler), std::move(ex), slot);
  gated->enrol(gated);
  return [gated](boost::system::error_code ec, V value) { gated->complete(ec, std::move(value)); };
}

}  // namespace common::detail
