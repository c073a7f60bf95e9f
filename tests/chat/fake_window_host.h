// A window host that records what the window asks of it, for the chat and "Ask AI" window tests: no
// window, no page; the test posts the page's requests and reads back the scripts it was given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_window.h"
#include "common/json.h"

namespace chat::test_host {

using Json = common::json::Json;

// The JSON of a delivery script, or nothing for any other script.
inline std::optional<Json> delivered(const std::string& script) {
  const std::string head = "window.__deliver(";
  if (script.rfind(head, 0) != 0 || script.back() != ')') return std::nullopt;
  return Json::parse(script.substr(head.size(), script.size() - head.size() - 1));
}

inline std::atomic<WindowId> g_next_window{0x5000};

class FakeHost final : public WindowHost {
 public:
  std::optional<std::string> window_error;
  std::optional<std::string> webview_error;
  bool scripts_run_later = false;
  std::vector<std::function<void()>> waiting_runs;
  WindowId id = g_next_window++;

  common::Result<WindowId> create_window(const WindowAttributes& a, std::shared_ptr<WindowEvents> events) override {
    attributes = a;
    if (window_error) return common::Error(*window_error);
    {
      std::lock_guard lock(mutex_);
      events_ = events;
    }
    events->set_wake([this] {
      std::lock_guard lock(mutex_);
      wake_ = true;
      cv_.notify_all();
    });
    return id;
  }
  void install_input_guard() override { ++guard_installs; }
  void remove_input_guard() override { ++guard_removals; }
  common::Status create_webview(const WebViewSettings&) override {
    guarded_at_webview = guarded_windows().contains(id);
    if (webview_error) return common::Error(*webview_error);
    return common::ok();
  }
  // The page runs each script at once, or, with `scripts_run_later`, once the test runs what waits.
  void evaluate(const std::string& script, std::function<void()> evaluated = {}) override {
    {
      std::lock_guard lock(mutex_);
      scripts_.push_back(script);
      if (scripts_run_later) {
        if (evaluated) waiting_runs.push_back(std::move(evaluated));
        return;
      }
    }
    if (evaluated) evaluated();
  }
  void wait_for_events() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return wake_; });
    wake_ = false;
  }
  void exit_process(int code) override { exit_code = code; }

  // What the page would post.
  void post(const std::string& text) { (void)events()->push(PageRequest{text}); }
  void close() { (void)events()->push(CloseRequest{}); }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  std::vector<Json> deliveries() {
    std::vector<Json> out;
    for (auto& s : scripts())
      if (auto j = delivered(s)) out.push_back(*j);
    return out;
  }

  WindowAttributes attributes;
  std::atomic<int> guard_installs{0};
  std::atomic<int> guard_removals{0};
  std::atomic<bool> guarded_at_webview{false};
  std::atomic<int> exit_code{-1};

 private:
  std::shared_ptr<WindowEvents> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool wake_ = false;
  std::vector<std::string> scripts_;
  std::shared_ptr<WindowEvents> events_;
};

}  // namespace chat::test_host
