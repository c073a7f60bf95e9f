// A scripted encoder platform: candidates that fail chosen steps, transforms whose outputs and
// events a test queues, and a record of every call in order.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/transform.h"

namespace encoder_test {

using common::Error;
using common::Status;

// What one transform records and serves; shared between the fake and the test.
struct FakeTransformState {
  // Filled in by the FakeCandidate constructor; it prefixes each entry that call() writes.
  std::string name;
  // Borrowed pointer to the platform's call log. While it is null, call() drops its entries.
  std::vector<std::string>* calls = nullptr;

  bool attributes = true;
  // Each error set here makes its matching method fail, but only after the attempt has been
  // recorded.
  std::optional<Error> unlock_error, low_latency_error, d3d_error, output_type_error, input_type_error;
  // Failures keyed by message. For SetD3DManager, d3d_error is checked first and wins when both
  // are set.
  std::map<encoder::Message, Error> message_errors;
  bool codec_api = true;
  // Properties that set_value turns down. A refused value is not added to codec_values, so that
  // list holds accepted settings only.
  std::map<encoder::CodecProperty, Error> refused;
  bool event_generator = true;
  uint32_t stream_flags = encoder::kStreamProvidesSamples;
  uint32_t stream_size = 0;
  std::optional<Error> stream_info_error;
  std::optional<Error> input_error;

  std::deque<encoder::OutputResult> outputs;  // served by ProcessOutput; empty: need more input
  std::deque<encoder::PolledEvent> events;    // served by GetEvent; empty: no events
  // Runs inside ProcessInput after the picture is recorded, so a test can queue the outputs or
  // events that this input should cause.
  std::function<void(FakeTransformState&)> on_input;

  std::vector<encoder::MediaType> output_types, input_types;
  std::vector<std::pair<encoder::CodecProperty, encoder::CodecValue>> codec_values;
  std::vector<std::pair<int64_t, int64_t>> inputs;  // time, duration
  // The argument of each process_output call, including calls answered with NeedMoreInput; nullopt
  // means the caller passed no value.
  std::vector<std::optional<uint32_t>> output_buffers;
  // Counts polls that found no event as well, so a test can see how often the encoder asked.
  int event_polls = 0;

  void call(const std::string& what) {
    if (calls) calls->push_back(name + ": " + what);
  }
};

using Message = encoder::Message;

inline const char* message_name(Message m) {
  switch (m) {
    case Message::SetD3DManager: return "SET_D3D_MANAGER";
    case Message::NotifyBeginStreaming: return "NOTIFY_BEGIN_STREAMING";
    case Message::NotifyStartOfStream: return "NOTIFY_START_OF_STREAM";
    case Message::NotifyEndOfStream: return "NOTIFY_END_OF_STREAM";
    case Message::CommandDrain: return "COMMAND_DRAIN";
    case Message::NotifyEndStreaming: return "NOTIFY_END_STREAMING";
  }
  // Reached only for a value outside the listed enumerators, since each case returns.
  return "?";
}

// Shares the state with the transform rather than owning it, so settings stay readable after
// release. The destructor logs the release, which lets tests check teardown order.
class FakeCodecApi : public encoder::CodecApi {
 public:
  explicit FakeCodecApi(std::shared_ptr<FakeTransformState> s) : s_(std::move(s)) {}
  ~FakeCodecApi() override { s_->call("codec api released"); }
  Status set_value(encoder::CodecProperty p, const encoder::CodecValue& v) override {
    if (auto it = s_->refused.find(p); it != s_->refused.end()) return it->second;
    s_->codec_values.emplace_back(p, v);
    return common::ok();
  }

 private:
  std::shared_ptr<FakeTransformState> s_;
};

class FakeEvents : public encoder::EventGenerator {
 public:
  explicit FakeEvents(std::shared_ptr<FakeTransformState> s) : s_(std::move(s)) {}
  ~FakeEvents() override { s_->call("event generator released"); }
  // Serves queued events in order. On an empty queue it returns a default PolledEvent, and the
  // poll is still counted.
  encoder::PolledEvent get_event_no_wait() override {
    ++s_->event_polls;
    if (s_->events.empty()) return {};
    auto e = s_->events.front();
    s_->events.pop_front();
    return e;
  }

 private:
  std::shared_ptr<FakeTransformState> s_;
};

// Plays back the shared state: each method looks up its scripted result there and leaves its trace
// there. The test keeps its own reference, so the records outlive the transform.
class FakeTransform : public encoder::Transform {
 public:
  explicit FakeTransform(std::shared_ptr<FakeTransformState> s) : s_(std::move(s)) {}
  ~FakeTransform() override { s_->call("transform released"); }

  bool has_attributes() override { return s_->attributes; }
  Status set_async_unlock() override {
    s_->call("ASYNC_UNLOCK");
    if (s_->unlock_error) return *s_->unlock_error;
    return common::ok();
  }
  Status set_low_latency() override {
    s_->call("LOW_LATENCY");
    if (s_->low_latency_error) return *s_->low_latency_error;
    return common::ok();
  }
  Status send_message(Message m, encoder::DeviceManager* manager) override {
    // Logged before the error checks, so a failed message still appears. The suffix shows whether
    // a non-null manager came along, which separates attaching one from clearing it.
    s_->call(std::string(message_name(m)) + (manager ? " with manager" : ""));
    if (m == Message::SetD3DManager && s_->d3d_error) return *s_->d3d_error;
    if (auto it = s_->message_errors.find(m); it != s_->message_errors.end()) return it->second;
    return common::ok();
  }
  Status set_output_type(const encoder::MediaType& t) override {
    s_->call("SetOutputType");
    // Stored even when the call then fails, so output_types lists the types attempted, not just
    // those accepted.
    s_->output_types.push_back(t);
    if (s_->output_type_error) return *s_->output_type_error;
    return common::ok();
  }
  Status set_input_type(const encoder::MediaType& t) override {
    s_->call("SetInputType");
    s_->input_types.push_back(t);
    if (s_->input_type_error) return *s_->input_type_error;
    return common::ok();
  }
  // Leaves no entry in the call log, so expected call sequences don't mention it; the same holds
  // for both queries below and process_output.
  common::Result<encoder::OutputStreamInfo> output_stream_info() override {
    if (s_->stream_info_error) return *s_->stream_info_error;
    return encoder::OutputStreamInfo{s_->stream_flags, s_->stream_size};
  }
  std::unique_ptr<encoder::CodecApi> query_codec_api() override {
    if (!s_->codec_api) return nullptr;
    // Each query creates a new object, and each of those logs its own release.
    return std::make_unique<FakeCodecApi>(s_);
  }
  std::unique_ptr<encoder::EventGenerator> query_event_generator() override {
    if (!s_->event_generator) return nullptr;
    return std::make_unique<FakeEvents>(s_);
  }
  Status process_input(const encoder::Nv12Frame&, int64_t time, int64_t duration) override {
    s_->call("ProcessInput");
    // A refused input shows up in the call log but not in inputs, and on_input does not run for
    // it.
    if (s_->input_error) return *s_->input_error;
    s_->inputs.emplace_back(time, duration);
    if (s_->on_input) s_->on_input(*s_);
    return common::ok();
  }
  common::Result<encoder::OutputResult> process_output(std::optional<uint32_t> buffer) override {
    s_->output_buffers.push_back(buffer);
    // An exhausted script asks for more input instead of failing, so a loop that collects outputs
    // comes to an end.
    if (s_->outputs.empty()) {
      encoder::OutputResult r;
      r.status = encoder::OutputResult::Status::NeedMoreInput;
      return r;
    }
    auto r = s_->outputs.front();
    s_->outputs.pop_front();
    return r;
  }

 private:
  std::shared_ptr<FakeTransformState> s_;
};

struct FakeCandidateSpec {
  std::optional<std::string> name;
  std::optional<Error> activate_error;
  bool null_transform = false;
  // Copying a spec copies this pointer, not the state. A test that keeps the spec therefore sees
  // what the transform made from a copy records.
  std::shared_ptr<FakeTransformState> state = std::make_shared<FakeTransformState>();
};

class FakeCandidate : public encoder::Candidate {
 public:
  FakeCandidate(FakeCandidateSpec spec, std::vector<std::string>* calls) : spec_(std::move(spec)), calls_(calls) {
    // Goes through spec_ because the parameter has already been moved from. Name and log must be
    // in place before activate() records its first entry.
    spec_.state->name = spec_.name.value_or("unnamed");
    spec_.state->calls = calls;
  }
  std::optional<std::string> friendly_name() override { return spec_.name; }
  common::Result<std::unique_ptr<encoder::Transform>> activate() override {
    spec_.state->call("activate");
    if (spec_.activate_error) return *spec_.activate_error;
    // A successful result holding a null pointer, which is a different case from activate_error.
    if (spec_.null_transform) return std::unique_ptr<encoder::Transform>();
    return std::unique_ptr<encoder::Transform>(std::make_unique<FakeTransform>(spec_.state));
  }
  void shutdown_object() override { spec_.state->call("ShutdownObject"); }

 private:
  FakeCandidateSpec spec_;
  std::vector<std::string>* calls_;
};

class FakeManager : public encoder::DeviceManager {
 public:
  FakeManager(std::optional<Error> reset_error, std::vector<std::string>* calls)
      : reset_error_(std::move(reset_error)), calls_(calls) {}
  // Writes to the log on destruction, so the platform that owns the log must outlive its managers.
  ~FakeManager() override { calls_->push_back("manager released"); }
  Status reset_device(const encoder::Device&) override {
    calls_->push_back("ResetDevice");
    if (reset_error_) return *reset_error_;
    return common::ok();
  }

 private:
  std::optional<Error> reset_error_;
  std::vector<std::string>* calls_;
};

// Owns the call log that candidates, transforms and managers write to through a raw pointer. It
// must stay at the same address and outlive them all.
class FakePlatform : public encoder::Platform {
 public:
  std::vector<FakeCandidateSpec> hardware, software;
  std::optional<Error> startup_error, hardware_enum_error;
  std::optional<Error> manager_error, reset_error;
  bool null_manager = false;
  // Counts down on each request, even with no fault configured. With 1, the first request sees 1 >
  // 0 and gets the faults, the second sees 0 and gets a working manager.
  int manager_faults = 1000;  // how many manager requests the faults above apply to
  std::vector<std::string> calls;
  int startups = 0, shutdowns = 0;

  Status startup() override {
    calls.push_back("MFStartup");
    if (startup_error) return *startup_error;
    // Counts successful startups only, so a test can compare it with shutdowns to check that the
    // two are balanced.
    ++startups;
    return common::ok();
  }
  void shutdown() override {
    calls.push_back("MFShutdown");
    ++shutdowns;
  }
  common::Result<std::vector<std::unique_ptr<encoder::Candidate>>> enumerate(bool hw) override {
    calls.push_back(hw ? "enumerate hardware" : "enumerate software");
    // Applies to the hardware list alone; software enumeration still succeeds, which allows
    // fallback to be tested.
    if (hw && hardware_enum_error) return *hardware_enum_error;
    std::vector<std::unique_ptr<encoder::Candidate>> list;
    // Candidates are built from copies of the specs, so enumerating twice yields new candidates
    // that share the same states.
    for (const auto& spec : hw ? hardware : software) list.push_back(std::make_unique<FakeCandidate>(spec, &calls));
    return list;
  }
  common::Result<std::unique_ptr<encoder::DeviceManager>> create_device_manager() override {
    calls.push_back("MFCreateDXGIDeviceManager");
    // Evaluated once, before the checks, so one request uses up one fault whichever error applies.
    const bool fault = manager_faults-- > 0;
    if (fault && manager_error) return *manager_error;
    if (fault && null_manager) return std::unique_ptr<encoder::DeviceManager>();
    // With reset_error the creation itself succeeds and the failure appears later, in
    // reset_device.
    return std::unique_ptr<encoder::DeviceManager>(
        std::make_unique<FakeManager>(fault ? reset_error : std::nullopt, &calls));
  }
};

// Time that moves only when the encoder sleeps.
class FakeClock : public encoder::Clock {
 public:
  // Starts an hour after the clock's epoch, so subtracting a short interval still gives a time
  // after it.
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  std::chrono::nanoseconds slept{0};
  std::function<void()> on_sleep;
  std::chrono::steady_clock::time_point now() override { return t; }
  void sleep(std::chrono::nanoseconds d) override {
    t += d;
    slept += d;
    // Called after the time has moved, so the callback sees the new now() and can queue events as
    // if they arrived during the sleep.
    if (on_sleep) on_sleep();
  }
};

// Each call makes a spec with its own fresh state, so two candidates don't mix their records.
inline FakeCandidateSpec candidate(const std::string& name) {
  FakeCandidateSpec spec;
  spec.name = name;
  return spec;
}

// Passing nullopt for the time or the clean point scripts a sample that lacks that attribute.
inline encoder::OutputResult sample(std::vector<uint8_t> data, std::optional<int64_t> time_hns,
                                    std::optional<uint32_t> clean_point) {
  encoder::OutputResult r;
  r.status = encoder::OutputResult::Status::Sample;
  r.data = std::move(data);
  r.time_hns = time_hns;
  r.clean_point = clean_point;
  return r;
}

// For results that carry no data; the other fields keep their defaults.
inline encoder::OutputResult status(encoder::OutputResult::Status s) {
  encoder::OutputResult r;
  r.status = s;
  return r;
}

inline encoder::PolledEvent event(uint32_t type) {
  encoder::PolledEvent e;
  e.kind = encoder::PolledEvent::Kind::Event;
  e.type = type;
  return e;
}

}  // namespace encoder_test
