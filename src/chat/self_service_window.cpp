#include "chat/self_service_window.h"

#include <chrono>
#include <deque>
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

// The window's event loop. A page request is handled to its end before the next one; a confirmation
// dialog keeps the loop turning (deliveries shown, tasks run, a close honoured) while requests that
// arrive meanwhile wait their turn, so the handler is never re-entered.
class SelfServiceEventLoop {
 public:
  SelfServiceEventLoop(WindowHost& host, WindowEvents& events, WindowId window)
      : host_(host), events_(events), window_(window) {}

  void set_handler(RequestHandler handler) { handler_ = std::move(handler); }

  void run() {
    while (!closed_) {
      while (!closed_) {
        auto event = events_.try_pop();
        if (!event) break;
        dispatch(std::move(*event));
      }
      if (!closed_) host_.wait_for_events();
    }
  }

  // The dialog runs on a thread of its own while this thread goes on with the window's events.
  bool confirm_while_running(const std::function<bool(const std::string&, const std::string&)>& confirm,
                             const std::string& caption, const std::string& text) {
    std::promise<bool> answer;
    auto answered = answer.get_future();
    WindowEvents* events = &events_;
    std::thread dialog([&confirm, &caption, &text, &answer, events] {
      answer.set_value(confirm(caption, text));
      events->push(WindowTask{});  // wakes the loop
    });
    while (!closed_ && answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      auto event = events_.try_pop();
      if (event) {
        dispatch(std::move(*event));
        continue;
      }
      if (answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      host_.wait_for_events();
    }
    dialog.join();
    return !closed_ && answered.get();
  }

 private:
  void dispatch(WindowEvent event) {
    if (auto* request = std::get_if<PageRequest>(&event)) {
      waiting_.push_back(std::move(request->text));
      if (handling_) return;
      handling_ = true;
      while (!waiting_.empty() && !closed_) {
        std::string text = std::move(waiting_.front());
        waiting_.pop_front();
        if (handler_) handler_(text);
      }
      handling_ = false;
      return;
    }
    if (handle_window_event(std::move(event), host_, window_, nullptr)) {
      closed_ = true;
      events_.close();
    }
  }

  WindowHost& host_;
  WindowEvents& events_;
  WindowId window_;
  RequestHandler handler_;
  std::deque<std::string> waiting_;
  bool handling_ = false;
  bool closed_ = false;
};

}  // namespace

std::string self_service_window_title() { return std::string(service::kProductTitle) + " — Ask AI"; }

std::string self_service_welcome_text() {
  return fmt::format(
      "Describe what's wrong and {} will try to help — no technician needed yet. Anything it proposes to change "
      "on your computer will ask you first.",
      service::kProductTitle);
}

SelfServiceRequests::SelfServiceRequests(ChatWindowHandle page, std::shared_ptr<ai_selfservice::SharedSession> shared,
                                         RepairTools tools, std::function<void(const std::string&)> open_url)
    : page_(std::move(page)), shared_(std::move(shared)), tools_(std::move(tools)), open_url_(std::move(open_url)) {}

void SelfServiceRequests::handle(const std::string& raw) {
  auto request = decode_from_page_self_service(raw);
  if (!request) return;
  if (auto* send = std::get_if<Send>(&*request)) {
    std::string text(common::trim_unicode_whitespace(common::is_valid_utf8(send->text) ? send->text : ""));
    if (text.empty()) return;
    run_self_service_loop(std::move(text), *shared_, tools_, page_);
  } else if (auto* link = std::get_if<OpenUrl>(&*request)) {
    if (open_url_) open_url_(link->url);
  } else if (std::holds_alternative<EndSession>(*request)) {
    {
      std::lock_guard lock(shared_->lock);
      shared_->session.stopped = true;
      shared_->session.stop_reason = ai_selfservice::StopReason::ClosedByPerson;
    }
    VCA_INFO(kLogTarget, "self-service window: closed by the person at this machine");
  }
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
    // No report: the opener learns that the thread ended before it had started.
    leave_guard(host, *window);
    return;
  }
  auto shared = std::make_shared<ai_selfservice::SharedSession>();
  shared->session = std::move(*session);

  SelfServiceEventLoop loop(host, *events, *window);
  RepairTools tools;
  auto confirm = parts.confirm;
  tools.confirm = [&loop, confirm](const std::string& caption, const std::string& text) {
    return loop.confirm_while_running(confirm, caption, text);
  };
  tools.build = parts.build;
  tools.complete = parts.complete;
  tools.execute = std::move(*execute);
  SelfServiceRequests requests(ChatWindowHandle(events), shared, std::move(tools), parts.open_url);
  loop.set_handler([&requests](const std::string& text) { requests.handle(text); });

  if (auto made = host.create_webview(settings); !made) {
    leave_guard(host, *window);
    start.reply.set_value(std::move(made).error().context("creating the self-service webview"));
    return;
  }
  host.evaluate(delivery_script(SetAgentName{service::kProductTitle}));
  host.evaluate(delivery_script(SystemLine{"computer", self_service_welcome_text()}));
  start.reply.set_value(common::ok());
  loop.run();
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
