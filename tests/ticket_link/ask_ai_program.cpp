// A test program for the "Ask AI" window on a real display: it opens a chat window as a session
// would, then runs the ticket link against the backend address given on the command line, which
// opens the "Ask AI" window on the platform's host, whose turns go to the same address. It never
// ends by itself: closing either window ends it, as in the agent.
//
//   vca-ask-ai-program <backend origin> <CA file> <credentials file>
//
// Standard input takes commands, one a line:
//   deliver <text>                   the chat window shows <text> as a line from the technician
//   probe <chat|ask> <tag> <script>  evaluates the expression <script> in that window's page
// Standard output says "chat window open", then "linked" once the link is over, and
// "probe <tag> <value as JSON>" for each probe. The log goes to standard error.
//
// A probe's answer travels the page's own way back: the page posts it, the window's request handler
// finds no request in it and logs it at DEBUG ("undecodable ... IPC message" with the text as `raw`),
// and the log sink here picks it up.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "chat/chat_window.h"
#include "chat/requests.h"
#include "chat/self_service_window.h"
#include "common/json.h"
#include "common/log.h"
#include "common/runtime.h"
#include "config/credentials.h"
#include "ticket_link/ticket_link.h"

namespace {

std::mutex g_out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Every event to standard error; a probe's answer also to standard output.
class ProbeSink final : public common::logging::Sink {
 public:
  void write(const common::logging::Event& e) override {
    std::fprintf(stderr, "%s\n", common::logging::format_line(e, false).c_str());
    std::fflush(stderr);
    if (e.message.rfind("undecodable", 0) != 0) return;
    for (const auto& f : e.fields) {
      if (f.name != "raw") continue;
      auto posted = common::json::parse(f.value);
      if (!posted || !posted->is_object() || !posted->contains("probe") || !(*posted)["probe"].is_string()) continue;
      say("probe " + (*posted)["probe"].get<std::string>() + " " +
          (posted->contains("value") ? (*posted)["value"].dump() : std::string("null")));
    }
  }
};

// The platform's host, which can also be asked from any thread to evaluate a script in its page on
// the window's thread (queued behind every delivery made before).
class ProbedHost final : public chat::WindowHost {
 public:
  explicit ProbedHost(std::unique_ptr<chat::WindowHost> inner) : inner_(std::move(inner)) {}

  common::Result<chat::WindowId> create_window(const chat::WindowAttributes& attributes,
                                               std::shared_ptr<chat::WindowEvents> events) override {
    {
      std::lock_guard lock(mutex_);
      events_ = events;
    }
    return inner_->create_window(attributes, std::move(events));
  }
  void install_input_guard() override { inner_->install_input_guard(); }
  void remove_input_guard() override { inner_->remove_input_guard(); }
  common::Status create_webview(const chat::WebViewSettings& settings) override {
    return inner_->create_webview(settings);
  }
  void evaluate(const std::string& script, std::function<void()> evaluated = {}) override {
    inner_->evaluate(script, std::move(evaluated));
  }
  void wait_for_events() override { inner_->wait_for_events(); }
  void exit_process(int code) override { inner_->exit_process(code); }

  bool evaluate_later(std::string script) {
    std::shared_ptr<chat::WindowEvents> events;
    {
      std::lock_guard lock(mutex_);
      events = events_;
    }
    if (!events) return false;
    chat::WindowHost* inner = inner_.get();
    return events->push(chat::WindowTask{[inner, script = std::move(script)] { inner->evaluate(script); }});
  }

 private:
  std::unique_ptr<chat::WindowHost> inner_;
  std::mutex mutex_;
  std::shared_ptr<chat::WindowEvents> events_;
};

// The hosts live until the process ends (it ends with _Exit).
std::atomic<ProbedHost*> g_chat_host{nullptr};
std::atomic<ProbedHost*> g_ask_host{nullptr};

std::string probe_script(const std::string& tag, const std::string& expression) {
  return "window.ipc.postMessage(JSON.stringify({probe: " + common::json::Json(tag).dump() +
         ", value: (function () { try { return (" + expression + "); } catch (e) { return 'thrown: ' + e; } })()}))";
}

boost::asio::awaitable<int> linked(std::string ticket, std::string device, std::filesystem::path path,
                                   ticket_link::LinkOptions options) {
  auto held = std::make_shared<config::HeldCredentials>(std::move(path));
  co_await ticket_link::link_ticket(std::move(ticket), std::move(device), std::move(held), std::move(options));
  co_return 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A line of standard input, read past stdio: a window's close flushes every stdio stream on its way
// out, which would wait for a reader that holds stdin's lock.
bool next_line(std::string& line) {
  static std::string pending;
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    char buffer[4096];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <backend origin> <CA file> <credentials file>\n", argv[0]);
    return 2;
  }
  common::logging::install(*common::logging::Filter::parse("debug"), std::make_shared<ProbeSink>());

  ai_selfservice::BackendApi api;
  api.base_url = argv[1];
  api.ca_pem = read_file(argv[2]);
  const std::filesystem::path credentials_path = argv[3];
  config::Credentials credentials;
  credentials.device_id = "123456789";
  credentials.device_secret = "s3cret";
  if (!config::save_credentials(credentials, credentials_path)) return 3;

  auto [outgoing, typed] = common::make_channel<std::string>();
  auto chat_body = [](chat::ChatWindowStart start) {
    auto* host = new ProbedHost(chat::make_platform_window_host());
    g_chat_host = host;
    chat::run_chat_window_over(*host, std::move(start), chat::system_request_platform());
  };
  auto chat = chat::start_chat_window("Ann Technician", std::move(outgoing), [] {}, chat_body);
  if (!chat) {
    std::fprintf(stderr, "chat window: %s\n", chat.error().to_string().c_str());
    return 4;
  }
  say("chat window open");

  ticket_link::LinkOptions options;
  options.api = api;
  options.username = [] { return std::optional<std::string>("ada"); };
  options.open_window = [api](const std::string& ticket_id) {
    chat::open_self_service_window_with(ticket_id, [api](chat::SelfServiceStart start) {
      auto* host = new ProbedHost(chat::make_platform_window_host());
      g_ask_host = host;
      auto parts = chat::system_self_service_parts();
      parts.make_session = [api](const std::string& ticket) {
        ai_selfservice::TurnClient client;
        client.api = api;
        return ai_selfservice::make_session(ticket, client);
      };
      chat::run_self_service_window_over(*host, std::move(start), std::move(parts));
    });
  };
  {
    common::Runtime runtime(1, 2);
    runtime.block_on(linked("T-1", credentials.device_id, credentials_path, std::move(options)));
  }
  say("linked");

  std::string line;
  while (next_line(line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "deliver") {
      std::string text = line.substr(std::min(line.size(), command.size() + 1));
      (void)chat->deliver(chat::ChatLine{text});
    } else if (command == "probe") {
      std::string window, tag;
      words >> window >> tag;
      std::string expression;
      std::getline(words >> std::ws, expression);
      ProbedHost* host = window == "chat" ? g_chat_host.load() : g_ask_host.load();
      if (!host || !host->evaluate_later(probe_script(tag, expression))) say("probe " + tag + " \"no window\"");
    }
  }
  // The test went away: the window's close still ends the program.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
