#include "common/runtime.h"

#include <atomic>

namespace common {
namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())),
      io_(static_cast<int>(workers_)),
      blocking_(blocking_threads) {
  g_current.store(this);
}

Runtime::~Runtime() {
  io_.stop();
  blocking_.stop();
  blocking_.join();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() { return g_current.load(); }

void Runtime::run_workers() {
  auto guard = asio::make_work_guard(io_);
  std::vector<std::thread> threads;
  threads.reserve(workers_ - 1);
  for (unsigned i = 1; i < workers_; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
}

}  // namespace common
