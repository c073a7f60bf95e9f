// Fakes of the injector's seams: a sink that records every input record, a pointer-vanish setting
// held in memory, and a log sink that keeps the events a test raised.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "input/windows_injector.h"

namespace input_test {

using namespace input::windows_impl;

struct SinkState {
  VirtualScreen screen{0, 0, 1920, 1080};
  std::vector<InputRecord> records;
  uint32_t answer = 1;  // what send reports; 0 plays a refused SendInput
};

class RecordingSink final : public InputSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
  VirtualScreen virtual_screen() override { return state_->screen; }
  uint32_t send(const InputRecord& record) override {
    state_->records.push_back(record);
    return state_->answer;
  }

 private:
  std::shared_ptr<SinkState> state_;
};

struct VanishState {
  std::optional<bool> value = false;  // nothing: reading fails
  std::vector<bool> writes;
};

class FakeVanish final : public PointerVanishSetting {
 public:
  explicit FakeVanish(std::shared_ptr<VanishState> state) : state_(std::move(state)) {}
  std::optional<bool> read() override { return state_->value; }
  void write(bool on) override {
    state_->writes.push_back(on);
    if (state_->value) state_->value = on;
  }

 private:
  std::shared_ptr<VanishState> state_;
};

struct LoggedEvent {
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

// Installs itself as the process-wide log sink for the lifetime of the object.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) {
    common::logging::uninstall();
    common::logging::install(*common::logging::Filter::parse("trace"), sink_);
  }
  ~CapturedLog() { common::logging::uninstall(); }
  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }

 private:
  struct Sink final : common::logging::Sink {
    void write(const common::logging::Event& e) override {
      std::lock_guard lock(mutex);
      events.push_back({e.level, std::string(e.target), std::string(e.message), e.fields});
    }
    mutable std::mutex mutex;
    std::vector<LoggedEvent> events;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace input_test
