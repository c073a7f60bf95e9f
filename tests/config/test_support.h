// Helpers shared by the config and unattended tests: a scratch folder and a log capture.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "support/sweeper.h"

namespace test_support {

// A fresh folder under the system temp folder, removed with everything in it; after the test process
// ended when no destructor ran (a crash, a kill at the time limit).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vca-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    remove_after_test(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CapturedEvent {
  common::logging::Level level;
  std::string target;
  std::string message;
  std::vector<common::logging::Field> fields;
};

// Captures every log event (all targets, all levels) while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    common::logging::uninstall();
    common::logging::install(*common::logging::Filter::parse("trace"), sink_);
  }
  ~LogCapture() { common::logging::uninstall(); }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
  }

 private:
  struct Sink : common::logging::Sink {
    void write(const common::logging::Event& e) override {
      std::lock_guard lock(mutex);
      events.push_back({e.level, std::string(e.target), std::string(e.message), e.fields});
    }
    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
