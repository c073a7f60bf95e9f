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
struct Boxed {
  std::optional<R> value;
};

// The job's body as a named coroutine, not a capturing lambda coroutine: g++ 12 duplicates a lambda
// coroutine's captures bitwise, so a captured std::string (or any owning member) was destroyed twice.
template <typename R, typename F>
asio::awaitable<Boxed<R>> run_boxed(F fn) {
  Boxed<R> b;
  b.value.emplace(fn());
  co_return b;
}

template <typename F>
asio::awaitable<void> run_void(F fn) {
  fn();
  co_return;
}
}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// Pass a named job (`co_await run_blocking(std::move(job))`), not a closure written inside the co_await
// expression: g++ 12 destroys such a temporary twice.
template <typename F, typename R = std::invoke_result_t<F>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F fn) {
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(pool, detail::run_void(std::move(fn)), asio::use_awaitable);
  } else {
    auto boxed = co_await asio::co_spawn(pool, detail::run_boxed<R>(std::move(fn)), asio::use_awaitable);
    co_return std::move(*boxed.value);
  }
}

// The same on the current runtime's blocking pool.
template <typename F, typename R = std::invoke_result_t<F>>
asio::awaitable<R> run_blocking(F fn) {
  co_return co_await run_blocking(Runtime::current()->blocking(), std::move(fn));
}

}  // namespace common
