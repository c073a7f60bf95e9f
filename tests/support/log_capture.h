// Captures log events for a test: installs a sink that keeps every formatted line (no colour) and
// restores "no logging" when it goes out of scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace test_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace") {
    common::logging::uninstall();
    sink_ = std::make_shared<Sink>();
    common::logging::install(*common::logging::Filter::parse(filter), sink_);
  }
  ~LogCapture() { common::logging::uninstall(); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  // Every captured line joined with newlines.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  struct Sink : common::logging::Sink {
    void write(const common::logging::Event& e) override {
      std::lock_guard lock(mutex);
      lines.push_back(common::logging::format_line(e, false));
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
