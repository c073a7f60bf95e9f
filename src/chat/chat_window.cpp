#include "chat/chat_window.h"

#include <system_error>
#include <thread>

#include "chat/requests.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "common/wide.h"
#include "service/log_dir.h"

namespace chat {

std::string chat_window_title() { return std::string(service::kProductTitle) + " — Support Chat"; }

bool WindowEvents::push(WindowEvent event) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

std::optional<WindowEvent> WindowEvents::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  WindowEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void WindowEvents::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

void WindowEvents::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool ChatWindowHandle::deliver(PageMessage message) const {
  return events_ && events_->push(WindowEvent(std::move(message)));
}

bool ChatWindowHandle::deliver(PageMessage message, std::function<void()> evaluated) const {
  if (!evaluated) return deliver(std::move(message));
  return events_ && events_->push(WindowEvent(WatchedDelivery{std::move(message), std::move(evaluated)}));
}

bool ChatWindowHandle::post(std::function<void()> task) const {
  return events_ && events_->push(WindowEvent(WindowTask{std::move(task)}));
}

namespace {

void leave_guard(WindowHost& host, WindowId window) {
  guarded_windows().remove(window);
  host.remove_input_guard();
}

}  // namespace

bool handle_window_event(WindowEvent event, WindowHost& host, WindowId window, const RequestHandler& on_request) {
  if (auto* message = std::get_if<PageMessage>(&event)) {
    host.evaluate(delivery_script(*message));
  } else if (auto* watched = std::get_if<WatchedDelivery>(&event)) {
    host.evaluate(delivery_script(watched->message), std::move(watched->evaluated));
  } else if (auto* request = std::get_if<PageRequest>(&event)) {
    if (on_request) on_request(request->text);
  } else if (auto* task = std::get_if<WindowTask>(&event)) {
    if (task->run) task->run();
  } else if (std::holds_alternative<CloseRequest>(event)) {
    leave_guard(host, window);
    host.exit_process(0);
    return true;
  }
  return false;
}

void run_window_loop(WindowHost& host, WindowEvents& events, WindowId window, const RequestHandler& on_request) {
  for (;;) {
    while (auto event = events.try_pop()) {
      if (handle_window_event(std::move(*event), host, window, on_request)) {
        events.close();
        return;
      }
    }
    host.wait_for_events();
  }
}

std::optional<std::string> webview_user_data_folder() {
  auto logs = service::log_dir();
  if (!logs) return std::nullopt;
  std::filesystem::path folder = *logs / "webview2";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  // Under a profile whose name the ANSI code page cannot spell, string() would throw; such a folder
  // goes through as UTF-8, and one that is not Unicode at all leaves the web view its own default.
  return common::path_utf8(folder);
}

void run_chat_window_over(WindowHost& host, ChatWindowStart start, RequestPlatform& platform) {
  auto events = std::make_shared<WindowEvents>();
  auto window = host.create_window(WindowAttributes{chat_window_title()}, events);
  if (!window) {
    start.reply.set_value(std::move(window).error().context("creating the chat window"));
    return;
  }
  guarded_windows().add(*window);
  host.install_input_guard();
  WebViewSettings settings{webview_user_data_folder()};
  if (auto made = host.create_webview(settings); !made) {
    leave_guard(host, *window);
    start.reply.set_value(std::move(made).error().context("creating the chat webview"));
    return;
  }
  // At once, ahead of any delivery queued meanwhile: the header shows the name from the start.
  host.evaluate(delivery_script(SetAgentName{start.viewer_name}));
  ChatWindowHandle handle(events);
  ChatRequests requests(handle, std::move(start.outgoing), std::move(start.end_session), platform);
  start.reply.set_value(handle);
  RequestHandler on_request = [&requests](const std::string& text) { requests.handle(text); };
  run_window_loop(host, *events, *window, on_request);
}

void run_chat_window(ChatWindowStart start) {
  auto host = make_platform_window_host();
  run_chat_window_over(*host, std::move(start), system_request_platform());
}

common::Result<ChatWindowHandle> start_chat_window(std::string viewer_name, OutgoingChat outgoing,
                                                   std::function<void()> end_session, const WindowThreadBody& run) {
  ChatWindowStart start{std::move(viewer_name), std::move(outgoing), std::move(end_session), {}};
  auto reply = start.reply.get_future();
  try {
    std::thread([run, start = std::move(start)]() mutable {
      common::name_this_thread("velkarion-chat-window");
      run(std::move(start));
    }).detach();
  } catch (const std::system_error& e) {
    return common::Error(e.what()).context("spawning the chat window thread");
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return common::Error("chat window thread exited before it finished starting");
  }
}

}  // namespace chat
