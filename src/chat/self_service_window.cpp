#include "chat/self_service_window.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "chat/requests.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "service/log_dir.h"

namespace chat {

namespace {

void leave_guard(WindowHost& host, WindowId window) {
  guarded_windows().remove(window);
  host.remove_input_guard();
}

// The conversation's work, one job at a time in the order given, on a thread of its own: a backend
// turn (up to a minute) or a repair (minutes) must never hold up the window's thread, whose message
// loop serves the local-input guard's low-level hooks (a hook that misses its time-out is skipped, and
// later removed by the system).
class ConversationWorker {
 public:
  // Throws std::system_error when the thread cannot be started.
  ConversationWorker() : thread_([this] { run(); }) {}
  // Jobs not yet begun are dropped; the one under way is finished first.
  ~ConversationWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    thread_.join();
  }
  ConversationWorker(const ConversationWorker&) = delete;
  ConversationWorker& operator=(const ConversationWorker&) = delete;

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    common::name_this_thread("velkarion-ask-ai-worker");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members it uses exist
};

using ConfirmDialog = std::function<bool(const std::string&, const std::string&)>;

// Asks on the window's thread, where the dialog is modal and its own message loop goes on serving the
// guard's hooks; the worker waits for the answer. A window that closes before it could ask counts as
// No (the task is dropped unrun, which breaks the promise).
bool confirm_on_window_thread(const ChatWindowHandle& window, const ConfirmDialog& confirm, const std::string& caption,
                              const std::string& text) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  if (!window.post([answer, confirm, caption, text] { answer->set_value(confirm(caption, text)); })) return false;
  try {
    return answered.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// The page's requests of one window (self_service_ipc_handler), taken on the window's thread: links
// open at once; a "send" and End Session go to the worker in the order posted, so a second "send" waits
// until the first has been answered.
class SelfServiceRequests {
 public:
  // Throws std::system_error when the worker cannot be started.
  SelfServiceRequests(ChatWindowHandle page, std::shared_ptr<ai_selfservice::SharedSession> shared, RepairTools tools,
                      std::function<void(const std::string&)> open_url)
      : page_(std::move(page)), shared_(std::move(shared)), tools_(std::move(tools)), open_url_(std::move(open_url)) {}

  void handle(const std::string& raw) {
    auto request = decode_from_page_self_service(raw);
    if (!request) return;
    if (auto* send = std::get_if<Send>(&*request)) {
      std::string text(common::trim_unicode_whitespace(common::is_valid_utf8(send->text) ? send->text : ""));
      if (text.empty()) return;
      worker_.submit([this, text = std::move(text)]() mutable {
        run_self_service_loop(std::move(text), *shared_, tools_, page_);
      });
    } else if (auto* link = std::get_if<OpenUrl>(&*request)) {
      if (open_url_) open_url_(link->url);
    } else if (std::holds_alternative<EndSession>(*request)) {
      // Behind any conversation still under way, which holds the session's lock for its whole turn.
      worker_.submit([this] {
        {
          std::lock_guard lock(shared_->lock);
          shared_->session.stopped = true;
          shared_->session.stop_reason = ai_selfservice::StopReason::ClosedByPerson;
        }
        VCA_INFO(kLogTarget, "self-service window: closed by the person at this machine");
      });
    }
  }

 private:
  ChatWindowHandle page_;
  std::shared_ptr<ai_selfservice::SharedSession> shared_;
  RepairTools tools_;
  std::function<void(const std::string&)> open_url_;
  ConversationWorker worker_;  // last: stopped before what its jobs use goes
};

}  // namespace

std::string self_service_window_title() { return std::string(service::kProductTitle) + " — Ask AI"; }

std::string self_service_welcome_text() {
  return fmt::format(
      "Describe what's wrong and {} will try to help — no technician needed yet. Anything it proposes to change "
      "on your computer will ask you first.",
      service::kProductTitle);
}

void run_self_service_window_over(WindowHost& host, SelfServiceStart start, SelfServiceParts parts) {
  auto events = std::make_shared<WindowEvents>();
  auto window = host.create_window(WindowAttributes{self_service_window_title()}, events);
  if (!window) {
    start.reply.set_value(std::move(window).error().context("creating the self-service window"));
    return;
  }
  guarded_windows().add(*window);
  host.install_input_guard();
  WebViewSettings settings{webview_user_data_folder()};
  auto execute = parts.open_repairs();
  if (!execute) {
    leave_guard(host, *window);
    start.reply.set_value(std::move(execute).error().context("opening the audit log"));
    return;
  }
  auto session = parts.make_session(start.ticket_id);
  if (!session) {
    // Its text names the step ("building the self-service AI HTTP client") over the cause.
    leave_guard(host, *window);
    start.reply.set_value(std::move(session).error());
    return;
  }
  auto shared = std::make_shared<ai_selfservice::SharedSession>();
  shared->session = std::move(*session);

  ChatWindowHandle page(events);
  RepairTools tools;
  tools.confirm = [page, confirm = parts.confirm](const std::string& caption, const std::string& text) {
    return confirm_on_window_thread(page, confirm, caption, text);
  };
  tools.build = parts.build;
  tools.complete = parts.complete;
  tools.execute = std::move(*execute);
  std::unique_ptr<SelfServiceRequests> requests;
  try {
    requests = std::make_unique<SelfServiceRequests>(page, shared, std::move(tools), parts.open_url);
  } catch (const std::system_error& e) {
    leave_guard(host, *window);
    start.reply.set_value(common::Error(e.what()).context("spawning the self-service worker thread"));
    return;
  }

  if (auto made = host.create_webview(settings); !made) {
    leave_guard(host, *window);
    start.reply.set_value(std::move(made).error().context("creating the self-service webview"));
    return;
  }
  host.evaluate(delivery_script(SetAgentName{service::kProductTitle}));
  host.evaluate(delivery_script(SystemLine{"computer", self_service_welcome_text()}));
  start.reply.set_value(common::ok());
  // This thread only pumps the window's events; the conversation runs on the requests' worker.
  run_window_loop(host, *events, *window, [&requests](const std::string& text) { requests->handle(text); });
}

void run_self_service_window(std::string ticket_id, std::promise<common::Status> reply) {
  auto host = make_platform_window_host();
  run_self_service_window_over(*host, SelfServiceStart{std::move(ticket_id), std::move(reply)},
                               system_self_service_parts());
}

void open_self_service_window_with(const std::string& ticket_id, const SelfServiceThreadBody& run) {
  SelfServiceStart start{ticket_id, {}};
  auto reply = start.reply.get_future();
  common::Status started = common::ok();
  try {
    std::thread([run, start = std::move(start)]() mutable {
      common::name_this_thread("velkarion-selfservice-window");
      run(std::move(start));
    }).detach();
    try {
      started = reply.get();
    } catch (const std::future_error&) {
      started = common::Error("self-service window thread exited before it finished starting");
    }
  } catch (const std::system_error& e) {
    started = common::Error(e.what()).context("spawning the self-service window thread");
  }
  if (!started)
    VCA_WARN(kLogTarget, "could not open the self-service AI chat window", {"err", started.error()});
}

void open_self_service_window(const std::string& ticket_id) {
  open_self_service_window_with(ticket_id, [](SelfServiceStart start) {
    run_self_service_window(std::move(start.ticket_id), std::move(start.reply));
  });
}

}  // namespace chat
