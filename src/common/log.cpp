/*
 * Filters, limits and writes log events. emit() takes a snapshot of the installed filter and sink,
 * drops what the filter refuses, bounds the message, asks the process-wide repeat gate and hands
 * what passes to the sink. The gate counts identical events held back within a second; a detached
 * thread sleeps until such a second ends and writes the count to the sink installed by then.
 * Before install() and after uninstall() events are dropped. Neither the gate's mutex nor the
 * installation's is held while a sink writes.
 */
#include "common/log.h"
#include "common/log_bounds.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/log_text.h"
#include "common/text.h"

namespace common::logging {
namespace {

struct ParsedLevel {
  // Tells "off" from text that names no level, since `level` is empty for both.
  bool ok;
  std::optional<Level> level;  // nothing: "off"
};

ParsedLevel parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return {true, Level::Trace};
  if (lower == "debug") return {true, Level::Debug};
  if (lower == "info") return {true, Level::Info};
  if (lower == "warn") return {true, Level::Warn};
  if (lower == "error") return {true, Level::Error};
  if (lower == "off") return {true, std::nullopt};
  return {false, std::nullopt};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// "a::b" covers "a::b" and "a::b::c" but not "a::bc"; an empty directive target covers everything.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (target.size() < directive_target.size()) return false;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size(), 2) == "::";
}

// Filter and sink are published as one constant object, so an event never meets the filter of one
// installation and the sink of another.
struct Installed {
  Filter filter;
  std::shared_ptr<Sink> sink;
};

std::shared_mutex g_mutex;
std::shared_ptr<const Installed> g_installed;  // guarded by g_mutex
// Spares events the lock while nothing is installed. Changed only under g_mutex, together with
// g_installed.
std::atomic<bool> g_any{false};

// The returned pointer keeps filter and sink alive for the caller even if uninstall() runs
// meanwhile.
std::shared_ptr<const Installed> current() {
  if (!g_any.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lock(g_mutex);
  return g_installed;
}

// Goes straight to the sink, past filter and gate: the counted events had already passed the
// filter, and a summary must not be held back itself.
void write_summaries(const std::vector<RepeatGate::Summary>& summaries) {
  if (summaries.empty()) return;
  auto inst = current();
  if (!inst) return;
  for (const auto& s : summaries) {
    std::vector<Field> fields{{"repeated", s.repeated}};
    Event event{std::chrono::system_clock::now(), s.level, s.target, s.message, fields};
    inst->sink->write(event);
  }
}

// The process's one gate, and the thread that writes each second's summary once it has passed, so
// that a count is written even when nothing else is logged after a burst. Never destroyed: the
// thread may outlive every static object.
struct Gatekeeper {
  std::mutex mutex;
  std::condition_variable wake;
  RepeatGate gate;
  bool flusher_started = false;

  static Gatekeeper& get() {
    static Gatekeeper* keeper = new Gatekeeper;
    return *keeper;
  }

  bool admit(Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex);
    if (gate.admit(level, target, message, RepeatGate::Clock::now())) return true;
    // The thread starts with the first event held back, so a process without bursts never has it.
    // It first waits for the mutex held here.
    if (!flusher_started) {
      flusher_started = true;
      std::thread([this] { flush_forever(); }).detach();
    }
    // This event may have given a kind its first count, so the thread must work out its deadline
    // again.
    wake.notify_one();
    return false;
  }

  // Holds the mutex except while waiting or writing, and asks for the earliest deadline anew on
  // each round.
  void flush_forever() {
    std::unique_lock lock(mutex);
    for (;;) {
      auto due_at = gate.next_due();
      if (!due_at) {
        wake.wait(lock);
        continue;
      }
      // No timeout means a notification or a spurious wake-up: the deadline may have changed, so
      // it is computed again.
      if (wake.wait_until(lock, *due_at) == std::cv_status::no_timeout) continue;
      auto summaries = gate.due(RepeatGate::Clock::now());
      // A slow sink would otherwise stall every admit(), and one that logs would deadlock on this
      // mutex.
      lock.unlock();
      write_summaries(summaries);
      lock.lock();
    }
  }

  void flush_all() {
    std::vector<RepeatGate::Summary> summaries;
    {
      std::lock_guard lock(mutex);
      // `true` also takes counts of seconds still running, which would otherwise have no sink left
      // to go to.
      summaries = gate.due(RepeatGate::Clock::now(), true);
    }
    write_summaries(summaries);
  }
};

}  // namespace

// Text of exactly the limit stays whole. The byte count shown is the size before the cut, and the
// added suffix can take the result past the limit.
std::string bounded_text(std::string_view text) {
  if (text.size() <= kMaxLoggedTextBytes) return std::string(text);
  return fmt::format("{} \u2026 ({} bytes)", common::truncate_utf8(text, kMaxLoggedTextBytes), text.size());
}

// Gives each kind (level, target, message) its own second, starting at its first event. If
// kMaxRepeatsPerSecond were 2, five equal events within a second would give two written and
// `repeated` 3.
bool RepeatGate::admit(Level level, std::string_view target, std::string_view message, Clock::time_point now) {
  Key key{level, std::string(target), std::string(message)};
  auto it = seconds_.find(key);
  // While an ended second still holds an unreported count, events of its kind pass uncounted and
  // the entry stays, so that the count is not lost.
  if (it != seconds_.end() && now - it->second.start >= std::chrono::seconds(1)) {
    // A second that ended with a count waits for due(); this event starts the next one after it.
    if (it->second.repeated != 0) return true;
    seconds_.erase(it);
    it = seconds_.end();
  }
  if (it == seconds_.end()) {
    // When the table is full even after ended kinds are dropped, a new kind passes untracked:
    // memory stays bounded and no event is lost.
    if (seconds_.size() >= kMaxKinds) forget_ended(now);
    if (seconds_.size() >= kMaxKinds) return true;
    it = seconds_.emplace(std::move(key), Second{now}).first;
  }
  Second& second = it->second;
  if (second.written < kMaxRepeatsPerSecond) {
    ++second.written;
    return true;
  }
  ++second.repeated;
  return false;
}

// Removes and returns the counts of ended seconds. Ended entries without a count stay for admit()
// or forget_ended(); with `everything` the whole table is emptied.
std::vector<RepeatGate::Summary> RepeatGate::due(Clock::time_point now, bool everything) {
  std::vector<Summary> out;
  for (auto it = seconds_.begin(); it != seconds_.end();) {
    const bool ended = now - it->second.start >= std::chrono::seconds(1);
    if (everything || (ended && it->second.repeated != 0)) {
      if (it->second.repeated != 0)
        out.push_back(Summary{it->first.level, it->first.target, it->first.message, it->second.repeated});
      it = seconds_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Nothing when no kind has a count, which lets the flusher sleep without a deadline.
std::optional<RepeatGate::Clock::time_point> RepeatGate::next_due() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [key, second] : seconds_) {
    if (second.repeated == 0) continue;
    const auto end = second.start + std::chrono::seconds(1);
    if (!earliest || end < *earliest) earliest = end;
  }
  return earliest;
}

void RepeatGate::forget_ended(Clock::time_point now) {
  // Entries with a count must stay, or the events they held back would vanish unreported.
  std::erase_if(seconds_, [now](const auto& entry) {
    return entry.second.repeated == 0 && now - entry.second.start >= std::chrono::seconds(1);
  });
}

// "info,net=debug" gives an empty target at Info and "net" at Debug. One malformed part refuses
// the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  text = trim(text);
  if (text.empty()) return std::nullopt;
  size_t start = 0;
  // Without a further comma `start` becomes size + 1 and ends the loop; after a trailing comma it
  // equals the size, giving one last empty part.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;  // "a=info," is accepted, as the usual directive syntax does
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "debug" is never taken for a target.
      auto level = parse_level(part);
      if (level.ok) {
        f.directives_.push_back({"", level.level});
      } else if (valid_target(part)) {
        // A bare target enables everything from it.
        f.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level.ok || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), level.level});
  }
  // Text made only of commas gets here with no directive.
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::default_filter() {
  Filter f;
  f.directives_.push_back({std::string(kRootTarget), Level::Info});
  return f;
}

// An unset, undecodable or malformed variable gives the default, so a typing mistake does not
// silence the log.
Filter Filter::from_env() {
  auto value = common::env_unicode("VELKARION_LOG");
  if (!value) return default_filter();
  auto parsed = parse(*value);
  return parsed ? *parsed : default_filter();
}

// With "warn,net=debug", a Debug event from "net::http" passes through "net", while one from "ui"
// meets only Warn and is dropped. No covering directive, or "off", refuses.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // The longest target wins; a later directive of equal length overrides an earlier one.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  return level >= *best->level;
}

// Levels grow with severity, so the smallest is the most verbose: "warn,net=debug" gives Debug.
// Nothing when every directive is "off".
std::optional<Level> Filter::max_level() const {
  std::optional<Level> most;
  for (const auto& d : directives_) {
    if (d.level && (!most || *d.level < *most)) most = d.level;
  }
  return most;
}

// Padded to five characters so that the targets line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division rounds toward zero, so times before the epoch need a borrow: -1 microsecond gives 0 s
  // and -1, which becomes -1 s and 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_line(const Event& event, bool colour) {
  std::string line;
  line.reserve(96 + event.message.size());
  // Without colour the escapes are empty strings, so one format serves both cases.
  const char* dim = colour ? "\x1b[2m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  const char* level_colour = "";
  if (colour) {
    switch (event.level) {
      case Level::Trace: level_colour = "\x1b[35m"; break;
      case Level::Debug: level_colour = "\x1b[34m"; break;
      case Level::Info: level_colour = "\x1b[32m"; break;
      case Level::Warn: level_colour = "\x1b[33m"; break;
      case Level::Error: level_colour = "\x1b[31m"; break;
    }
  }
  fmt::format_to(std::back_inserter(line), "{}{}{} {}{}{} {}{}:{} ", dim, format_time(event.time), reset,
                 level_colour, level_name(event.level), reset, dim, event.target, reset);
  // Messages and values carry outside text (viewer names, file names, frames, tool output): written
  // so that it can neither start a line of its own nor drive the terminal.
  append_for_log_line(line, event.message);
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_for_log_line(line, f.value);
  }
  return line;
}

StreamSink::StreamSink(std::FILE* stream, bool colour, bool owns_stream)
    : stream_(stream), colour_(colour), owns_(owns_stream) {}

StreamSink::~StreamSink() {
  // A borrowed stream, such as standard output, is left open.
  if (owns_ && stream_ != nullptr) std::fclose(stream_);
}

void StreamSink::write(const Event& event) {
  std::string line = format_line(event, colour_);
  line += '\n';
  // One fwrite per line under a lock, so concurrent events never interleave.
  static std::mutex write_mutex;
  // The mutex is shared by all StreamSinks, so two of them on one stream do not mix lines either.
  std::lock_guard lock(write_mutex);
  std::fwrite(line.data(), 1, line.size(), stream_);
  // Hands the line to the system at once, so a crash right after does not lose it.
  std::fflush(stream_);
}

bool install(Filter filter, std::shared_ptr<Sink> sink) {
  std::unique_lock lock(g_mutex);
  // The first installation stands until uninstall(); a second one is refused, not swapped in.
  if (g_installed) return false;
  g_installed = std::make_shared<const Installed>(Installed{std::move(filter), std::move(sink)});
  g_any.store(true, std::memory_order_release);
  return true;
}

void uninstall() {
  // Counts not yet written go to the sink that saw their first events.
  Gatekeeper::get().flush_all();
  // Taken only after the flush, which locks g_mutex shared through current() and would deadlock
  // under this exclusive lock.
  std::unique_lock lock(g_mutex);
  g_installed.reset();
  g_any.store(false, std::memory_order_release);
}

// Does not ask the gate, so true does not promise that an event will be written.
bool enabled(Level level, std::string_view target) {
  auto inst = current();
  return inst && inst->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto inst = current();
  if (!inst || !inst->filter.enabled(level, target)) return;
  // Bounded before the gate because the message is part of its key, which keeps stored keys small.
  // Fields are not in the key: events that differ only there count as repeats.
  const std::string bounded_message = bounded_text(message);
  if (!Gatekeeper::get().admit(level, target, bounded_message)) return;
  // Done after admission, so held-back events cost no copying here.
  for (auto& f : fields)
    if (f.value.size() > kMaxLoggedTextBytes) f.value = bounded_text(f.value);
  Event event{std::chrono::system_clock::now(), level, target, bounded_message, fields};
  inst->sink->write(event);
}

}  // namespace common::logging
