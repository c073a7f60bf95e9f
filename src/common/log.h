// The agent's structured logging facility: events with a level, a target, a message and named fields,
// passed through one process-wide filter to one process-wide sink. Formatting happens on the raising
// thread and each line is written in one piece.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace common::logging {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The root target; modules log under "velkarion_connect_agent::<module>".
inline constexpr std::string_view kRootTarget = "velkarion_connect_agent";

struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v ? v : "") {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const Error& e) : name(std::move(n)), value(e.to_string()) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  Field(std::string n, T v) : name(std::move(n)), value(fmt::format("{}", v)) {}
};

// Per-target level directives: "target=level" or a bare level, comma-separated. A directive's target
// covers itself and every "target::child"; the longest matching target decides.
class Filter {
 public:
  // Nothing when the text does not parse as a whole.
  static std::optional<Filter> parse(std::string_view text);
  // "velkarion_connect_agent=info".
  static Filter default_filter();
  // The filter from VELKARION_LOG, or the default when it is unset or unparsable.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through; nothing when all are off.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;            // empty: every target
    std::optional<Level> level;    // nothing: off
  };
  std::vector<Directive> directives_;
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// A sink that writes formatted lines to a C stream, flushing each one.
class StreamSink : public Sink {
 public:
  StreamSink(std::FILE* stream, bool colour, bool owns_stream = false);
  ~StreamSink() override;
  void write(const Event& event) override;

 private:
  std::FILE* stream_;
  bool colour_;
  bool owns_;
};

// Installs the process-wide filter and sink. Returns false, changing nothing, when one is in place.
bool install(Filter filter, std::shared_ptr<Sink> sink);
// Removes what install put in place (tests install their own capturing sinks).
void uninstall();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// One line, without the trailing newline: time stamp, level in five columns, target, message, fields.
std::string format_line(const Event& event, bool colour);
std::string format_time(std::chrono::system_clock::time_point t);
std::string_view level_name(Level level);

}  // namespace common::logging

#define VCA_LOG(lvl, target, msg, ...)                                                     \
  do {                                                                                     \
    if (::common::logging::enabled(lvl, target))                                           \
      ::common::logging::emit(lvl, target, msg, std::vector<::common::logging::Field>{__VA_ARGS__}); \
  } while (0)
#define VCA_TRACE(target, msg, ...) VCA_LOG(::common::logging::Level::Trace, target, msg, __VA_ARGS__)
#define VCA_DEBUG(target, msg, ...) VCA_LOG(::common::logging::Level::Debug, target, msg, __VA_ARGS__)
#define VCA_INFO(target, msg, ...) VCA_LOG(::common::logging::Level::Info, target, msg, __VA_ARGS__)
#define VCA_WARN(target, msg, ...) VCA_LOG(::common::logging::Level::Warn, target, msg, __VA_ARGS__)
#define VCA_ERROR(target, msg, ...) VCA_LOG(::common::logging::Level::Error, target, msg, __VA_ARGS__)
