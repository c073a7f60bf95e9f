#include "chat/requests.h"

#include <cstdio>
#include <thread>

#include "chat/bridge.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "common/wide.h"
#include "service/log_dir.h"

namespace chat {

namespace {

constexpr std::size_t kDetailChars = 800;
constexpr const char* kRefusedDetail = "refused by the person at this machine";

SystemLine computer_line(std::string text) { return SystemLine{"computer", std::move(text)}; }

std::string confirmation_text(const std::string& command) {
  return "The support agent wants to run this on your computer:\n\n    " + command +
         "\n\nOnly allow this if you trust what it does. Allow?";
}

}  // namespace

std::wstring cmd_command_line(std::wstring_view system_folder, std::string_view command) {
  std::wstring line = L"\"";
  line += system_folder;
  if (!line.empty() && line.back() != L'\\' && line.back() != L'"') line += L'\\';
  line += L"cmd.exe\" /S /C \"";
  line += common::to_wide(command);
  line += L'"';
  return line;
}

std::string command_detail(const common::ChildOutput& output) {
  std::string detail = common::utf8_lossy(output.out);
  std::string err = common::utf8_lossy(output.err);
  std::string_view trimmed_err = common::trim_unicode_whitespace(err);
  if (!trimmed_err.empty()) {
    detail += '\n';
    detail += trimmed_err;
  }
  if (char_count(detail) > kDetailChars) {
    detail = std::string(first_chars(detail, kDetailChars)) + "… (truncated)";
  }
  return std::string(common::trim_unicode_whitespace(detail));
}

std::string command_log_line(const CommandLogEntry& entry) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(entry.time.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  common::json::Json record = common::json::Json::object();  // keys byte-sorted
  record["allowed"] = entry.allowed;
  record["command"] = entry.command;
  record["detail"] = entry.detail;
  record["time"] = "unix:" + std::to_string(seconds);
  return record.dump(-1, ' ', false, common::json::Json::error_handler_t::replace) + "\n";
}

void append_command_log(const std::filesystem::path& log_folder, const CommandLogEntry& entry) {
  std::FILE* file = service::open_log_file(log_folder / "chat_commands.log");
  if (!file) return;
  std::string line = command_log_line(entry);
  (void)std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

common::Status check_openable_url(std::string_view url) {
  auto colon = url.find(':');
  std::string scheme = common::unicode_to_lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  bool web = scheme == "http" || scheme == "https";
  // Absolute: the scheme is followed by "//" and a host.
  if (web && url.substr(colon + 1, 2) == "//" && url.size() > colon + 3 && url[colon + 3] != '/') return common::ok();
  return common::Error("only absolute http and https addresses are opened");
}

void open_url_with(const std::string& url, const std::function<common::Status(const std::string&)>& launch) {
  auto checked = check_openable_url(url);
  if (checked) checked = launch(url);
  if (!checked) warn_could_not_open_url(url, checked.error());
}

void warn_could_not_open_url(const std::string& url, const common::Error& err) {
  VCA_WARN(kLogTarget, "could not open the URL", {"url", url}, {"err", err});
}

void open_url(const std::string& url) { open_url_with(url, launch_url_with_system); }

struct ChatRequests::Shared : std::enable_shared_from_this<Shared> {
  ChatWindowHandle handle;
  OutgoingChat outgoing;
  std::function<void()> end_session;
  RequestPlatform* platform;
  bool running = false;         // a command has been allowed and is not acknowledged yet
  std::deque<std::string> held; // commands proposed meanwhile, in order

  Shared(ChatWindowHandle h, OutgoingChat o, std::function<void()> e, RequestPlatform* p)
      : handle(std::move(h)), outgoing(std::move(o)), end_session(std::move(e)), platform(p) {}

  void handle_request(const std::string& raw) {
    auto request = decode_from_page(raw);
    if (!request) return;
    if (auto* send = std::get_if<Send>(&*request)) {
      std::string_view text = common::trim_unicode_whitespace(send->text);
      if (!text.empty()) (void)outgoing.send(std::string(text));
    } else if (auto* link = std::get_if<OpenUrl>(&*request)) {
      open_url_with(link->url, [this](const std::string& u) { return platform->launch_url(u); });
    } else if (std::holds_alternative<EndSession>(*request)) {
      VCA_INFO(kLogTarget, "chat window: End Session confirmed by the person at this machine");
      if (end_session) end_session();
    } else if (auto* run = std::get_if<RunCommand>(&*request)) {
      VCA_DEBUG(kLogTarget, "chat window: the page asks to run a command", {"command", run->command},
                {"running", running}, {"held", held.size()});
      held.push_back(run->command);
      next_command();
    }
  }

  // Asks about the oldest held command unless one is running.
  void next_command() {
    while (!running && !held.empty()) {
      std::string command = std::move(held.front());
      held.pop_front();
      std::string caption = std::string(service::kProductTitle) + " — Run Command?";
      const bool allowed = platform->confirm(caption, confirmation_text(command));
      VCA_DEBUG(kLogTarget, "chat window: the confirmation was answered", {"command", command}, {"allowed", allowed});
      if (!allowed) {
        finish(command, false, common::Error(kRefusedDetail));
        continue;
      }
      running = true;
      auto self = shared_from_this();
      try {
        std::thread([self, command] {
          auto outcome = self->platform->run_command(command);
          auto done = [self, command, outcome = std::move(outcome)] {
            self->running = false;
            self->finish(command, true, outcome);
            self->next_command();
          };
          (void)self->handle.post(std::move(done));
        }).detach();
      } catch (const std::system_error& e) {
        running = false;
        finish(command, true, common::Error(e.what()));
      }
    }
  }

  // The system line, the log entry and the acknowledgement of one command.
  void finish(const std::string& command, bool allowed, const common::Result<common::ChildOutput>& outcome) {
    std::string line;
    std::string detail;
    if (!allowed) {
      line = "Refused at this machine: " + command;
      detail = kRefusedDetail;
    } else if (!outcome) {
      detail = "could not start: " + outcome.error().to_string();
      line = "Failed: " + command + "\n" + detail;
    } else {
      detail = command_detail(*outcome);
      line = (outcome->exit_code == 0 ? "Ran: " : "Failed: ") + command + "\n" + detail;
    }
    (void)handle.deliver(computer_line(std::move(line)));
    if (auto folder = platform->log_dir()) {
      append_command_log(*folder, CommandLogEntry{allowed, command, detail, platform->now()});
    }
    (void)handle.deliver(CommandAck{allowed});
  }
};

ChatRequests::ChatRequests(ChatWindowHandle handle, OutgoingChat outgoing, std::function<void()> end_session,
                           RequestPlatform& platform)
    : shared_(std::make_shared<Shared>(std::move(handle), std::move(outgoing), std::move(end_session), &platform)) {}

ChatRequests::~ChatRequests() = default;

void ChatRequests::handle(const std::string& raw) { shared_->handle_request(raw); }

namespace {

class SystemRequestPlatform final : public RequestPlatform {
 public:
  bool confirm(const std::string& caption, const std::string& text) override { return guarded_confirm(caption, text); }
  common::Result<common::ChildOutput> run_command(const std::string& command) override {
    return run_system_command(command);
  }
  common::Status launch_url(const std::string& url) override { return launch_url_with_system(url); }
  std::optional<std::filesystem::path> log_dir() override {
    auto dir = service::log_dir();
    if (!dir) return std::nullopt;
    return *dir;
  }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

RequestPlatform& system_request_platform() {
  static SystemRequestPlatform* platform = new SystemRequestPlatform;  // used by window threads until exit
  return *platform;
}

}  // namespace chat
