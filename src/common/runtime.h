// The one asynchronous runtime of a process: an io_context served by one worker per processor, and a
// separate pool for blocking work (hashing, file scans, joins) so runtime workers never stall on it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace asio = boost::asio;

class Runtime {
 public:
  // workers 0: one per processor.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `main` on the workers until it finishes, then stops the runtime, which abandons any task
  // still waiting. Rethrows an exception that escaped `main`.
  template <typename T>
  T block_on(asio::awaitable<T> main) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(main), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      io_.stop();
    });
    run_workers();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // The runtime of this process, while one exists.
  static Runtime* current();

 private:
  void run_workers();

  unsigned workers_;
  asio::io_context io_;
  asio::thread_pool blocking_;
};

namespace detail {
template <typename R>
struct BlockingSignature {
  using type = void(R);
};
template <>
struct BlockingSignature<void> {
  using type = void();
};
}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result.
//
// Neither overload is a coroutine: g++ 12 at -O2 destroys the captures of a coroutine lambda twice,
// which made the earlier form a double free as soon as `fn` owned memory. The same compiler also
// destroys twice a lambda temporary with non-trivial captures written inside a co_await expression,
// so callers name such a callable and pass it with std::move:
//   auto work = [owned] { ... };  auto r = co_await run_blocking(std::move(work));
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F&& fn) {
  using Work = std::decay_t<F>;
  using Signature = typename detail::BlockingSignature<R>::type;
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [&pool](auto handler, Work work) {
        auto resume_on = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), work = std::move(work), resume_on]() mutable {
          if constexpr (std::is_void_v<R>) {
            work();
            asio::dispatch(resume_on, std::move(handler));
          } else {
            asio::dispatch(resume_on, [handler = std::move(handler), value = work()]() mutable {
              std::move(handler)(std::move(value));
            });
          }
        });
      },
      asio::use_awaitable, Work(std::forward<F>(fn)));
}

// The same on the current runtime's blocking pool.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking(F&& fn) {
  return run_blocking(Runtime::current()->blocking(), std::forward<F>(fn));
}

}  // namespace common
