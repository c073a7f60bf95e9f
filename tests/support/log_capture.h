// Captures the agent's log events for a test: installs itself as the process-wide sink for its
// lifetime and leaves the process without logging afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace test_support {

// Each event is held as its own copy of the text, so it stays valid after the logging call that
// produced it has returned.
struct CapturedEvent {
  common::logging::Level level;
  std::string target;
  std::string message;
  std::vector<common::logging::Field> fields;
  std::string line;  // formatted as the console shows it, without colour

  // The first field with this name wins. The marker text lets a test tell a missing field from one
  // whose value is empty.
  std::string field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<absent>";
  }
};

class LogCapture {
 public:
  // The filter has to be one that parse accepts, because its result is dereferenced directly.
  explicit LogCapture(std::string_view filter = "trace") : sink_(std::make_shared<Sink>()) {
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
    // This walks a copy taken by events(), so the sink's mutex is free during the comparison and
    // logging threads are not held up.
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.line);
    return out;
  }
  // Every captured line joined with newlines.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  // The search runs over the joined text, so a needle may span events: lines "a" and "b" become
  // "a\nb\n", which contains "a\nb".
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  struct Sink : common::logging::Sink {
    void write(const common::logging::Event& e) override {
      // Events may come from several threads of the test process, so appends take the same mutex
      // as the readers.
      std::lock_guard lock(mutex);
      events.push_back(CapturedEvent{e.level, std::string(e.target), std::string(e.message), e.fields,
                                     common::logging::format_line(e, false)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
