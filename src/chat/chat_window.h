// The chat window of a session: a small always-on-top window around the page, on a thread of its own.
// The thread keeps one queue of events (deliveries from any thread, the page's requests, work handed
// back to it, the close request) and handles them one at a time; the platform's window machinery sits
// behind `WindowHost`, which the self-service window shares.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "chat/input_guard.h"
#include "chat/page_protocol.h"
#include "common/channel.h"
#include "common/result.h"

namespace chat {

// "Velkarion AI Dunmarle — Support Chat"
std::string chat_window_title();

// One event of a window's queue.
struct PageRequest {  // a text the page posted
  std::string text;
};
struct WindowTask {  // work handed back to the window's thread (a finished command)
  std::function<void()> run;
};
struct CloseRequest {};
// A message whose sender waits until the page has run it (or failed to): `evaluated` runs then, on
// whichever thread the page reports on, or never when the window goes first.
struct WatchedDelivery {
  PageMessage message;
  std::function<void()> evaluated;
};
using WindowEvent = std::variant<PageMessage, PageRequest, WindowTask, CloseRequest, WatchedDelivery>;

// A window's queue of events, fed from any thread and emptied by the window's thread. Each push wakes
// the window's loop through `wake`, which the host sets when it creates the window.
class WindowEvents {
 public:
  // False (the event is dropped) once the window's loop is gone.
  bool push(WindowEvent event);
  std::optional<WindowEvent> try_pop();
  // The loop has ended (or never ran): later pushes fail.
  void close();
  void set_wake(std::function<void()> wake);

 private:
  std::mutex mutex_;
  std::deque<WindowEvent> events_;
  std::function<void()> wake_;
  bool closed_ = false;
};

// The window's event-loop proxy: usable and copyable from any thread.
class ChatWindowHandle {
 public:
  explicit ChatWindowHandle(std::shared_ptr<WindowEvents> events) : events_(std::move(events)) {}
  // Queues the message for evaluation on the window's thread, after every earlier one. False when the
  // window's loop is gone; every caller ignores that, so a message for a closed window is lost.
  bool deliver(PageMessage message) const;
  // The same, with `evaluated` (when given) run once the page has run the message (see WatchedDelivery).
  bool deliver(PageMessage message, std::function<void()> evaluated) const;
  // Hands work to the window's thread; false when its loop is gone.
  bool post(std::function<void()> task) const;
  const std::shared_ptr<WindowEvents>& events() const { return events_; }

 private:
  std::shared_ptr<WindowEvents> events_;
};

struct WindowAttributes {
  std::string title;
  int width = 460;   // logical pixels of the client area
  int height = 560;
  bool topmost = true;
};

struct WebViewSettings {
  std::optional<std::string> user_data_folder;  // none: the web view's own default
};

// The platform's window machinery, used on the window's own thread only (the wake excepted).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Creates the window, visible at once at the default position; its id joins the guarded set. A close
  // request of the window (its close box, Alt+F4, the window manager) is pushed to `events` as a
  // CloseRequest, and each push wakes wait_for_events.
  virtual common::Result<WindowId> create_window(const WindowAttributes& attributes,
                                                 std::shared_ptr<WindowEvents> events) = 0;
  // Installs the local-input guard on this thread (the window's); undone by remove_input_guard.
  virtual void install_input_guard() = 0;
  virtual void remove_input_guard() = 0;
  // Creates the web view filling the window, with the start-up script and the page; each text the
  // page posts is pushed to the window's events as a PageRequest, in the order posted.
  virtual common::Status create_webview(const WebViewSettings& settings) = 0;
  // Evaluates a script in the page; failures are ignored. `evaluated`, when given, runs once the page
  // has run the script or failed to (on the host's thread or the web view's), or never when the page
  // goes first.
  virtual void evaluate(const std::string& script, std::function<void()> evaluated = {}) = 0;
  // Blocks until an event may have been pushed since the last return (never polls).
  virtual void wait_for_events() = 0;
  // Ends the process at once with `code` (common::exit_now: the log flushed, the console given back,
  // no static destructors run). Returns only in tests.
  virtual void exit_process(int code) = 0;
};

// What a window's event handler needs besides the host: what to do with a page request.
using RequestHandler = std::function<void(const std::string& text)>;

// Handles one event: a delivery is evaluated, a request goes to `on_request`, a task runs, and a close
// request leaves the guarded set, removes the guard and ends the process with 0. True for a close.
bool handle_window_event(WindowEvent event, WindowHost& host, WindowId window, const RequestHandler& on_request);

// Runs the loop until a close request: every queued event in order, then a wait for more.
void run_window_loop(WindowHost& host, WindowEvents& events, WindowId window, const RequestHandler& on_request);

// The receiving end of the session's outgoing chat queue and its senders.
using OutgoingChat = common::Sender<std::string>;

struct ChatWindowStart {
  std::string viewer_name;
  OutgoingChat outgoing;
  std::function<void()> end_session;  // one empty request to the agent core
  std::promise<common::Result<ChatWindowHandle>> reply;
};

// The window thread's body over a host: the window, the guard, the web view, the agent name, the
// handle as the start result, then the loop. Replies exactly once unless the thread dies first.
class RequestPlatform;
void run_chat_window_over(WindowHost& host, ChatWindowStart start, RequestPlatform& platform);

// The body of the "velkarion-chat-window" thread with the platform's host.
void run_chat_window(ChatWindowStart start);

// Starts the window thread (through `run`, which the platform's window thread body is by default) and
// waits without limit for its start result: a handle, or the error text.
using WindowThreadBody = std::function<void(ChatWindowStart)>;
common::Result<ChatWindowHandle> start_chat_window(std::string viewer_name, OutgoingChat outgoing,
                                                   std::function<void()> end_session, const WindowThreadBody& run);

// The platform's window host and its process exit (on Linux a GTK window on the process's GTK thread).
std::unique_ptr<WindowHost> make_platform_window_host();

// The log folder's "webview2" folder, created when missing; nothing without a log folder.
std::optional<std::string> webview_user_data_folder();

}  // namespace chat
