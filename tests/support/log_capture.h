// Captures the agent's log events for a test: installs itself as the process-wide sink for its
// lifetime and restores the default afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace test_support {

struct CapturedEvent {
  common::logging::Level level;
  std::string target;
  std::string message;
  std::vector<common::logging::Field> fields;

  std::string field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<absent>";
  }
};

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "trace") : sink_(std::make_shared<Sink>()) {
    common::logging::uninstall();
    common::logging::install(*common::logging::Filter::parse(filter), sink_);
  }
  ~LogCapture() { common::logging::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  std::vector<CapturedEvent> with_message(const std::string& message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
  }

 private:
  struct Sink : common::logging::Sink {
    void write(const common::logging::Event& e) override {
      std::lock_guard lock(mutex);
      events.push_back(CapturedEvent{e.level, std::string(e.target), std::string(e.message), e.fields});
    }
    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
