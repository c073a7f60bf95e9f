// Captures the encoder's log events for the duration of a test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace encoder_test {

struct Logged {
  common::logging::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string field(const std::string& name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return "<absent>";
  }
};

class CaptureSink : public common::logging::Sink {
 public:
  void write(const common::logging::Event& event) override {
    Logged entry{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) entry.fields.emplace_back(f.name, f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(entry));
  }
  std::vector<Logged> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events whose message starts with the given text.
  std::vector<Logged> find(const std::string& prefix) {
    std::vector<Logged> out;
    for (auto& e : events())
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Logged> events_;
};

// Installs a capturing sink at trace level for the encoder's target; restores nothing afterwards
// (tests own the process-wide logger).
inline std::shared_ptr<CaptureSink> capture_logs() {
  auto sink = std::make_shared<CaptureSink>();
  common::logging::uninstall();
  common::logging::install(*common::logging::Filter::parse("velkarion_connect_agent=trace"), sink);
  return sink;
}

}  // namespace encoder_test
