// The "Ask AI" window on a private Xvfb with the platform's GTK/WebKit host and the real page, opened
// by the real ticket link against a loopback HTTPS backend, in a program of its own (closing the window
// ends the process). The person at the machine is another X client (xdotool); what the windows are
// called is read from X (xdotool search, xprop); what a page shows is read back through the page.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/eventually.h"
#include "support/https_stub.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Json = common::json::Json;
using test_support::ChildProcess;
using test_support::eventually;
using test_support::StubResponse;

const std::string kProgram = VCA_ASK_AI_PROGRAM;
const std::string kXdotool = "/usr/bin/xdotool";
constexpr auto kPatience = 60s;

StubResponse answer(const std::string& reply, const std::string& action) {
  return StubResponse{200, "OK", R"({"result":{"reply":")" + reply + R"(","action":)" + action + "}}"};
}

std::string sent_message(const test_support::StubRequest& r) {
  auto body = common::json::parse(r.body);
  if (!body || !(*body)["data"].contains("message")) return "<no message>";
  return (*body)["data"]["message"].get<std::string>();
}

std::string xdotool(const std::vector<std::string>& args) {
  auto r = test_support::run_process(kXdotool, args);
  EXPECT_EQ(r.exit_code, 0) << "xdotool: " << r.err;
  return r.out;
}

// The newest mapped window whose name matches the pattern, as X lists it; 0 when there is none.
unsigned long window_named(const std::string& pattern) {
  auto r = test_support::run_process(kXdotool, {"search", "--onlyvisible", "--name", pattern});
  unsigned long id = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) id = std::stoul(line);
  return id;
}

std::string wm_name(unsigned long window) {
  auto r = test_support::run_process("/usr/bin/xprop", {"-id", std::to_string(window), "_NET_WM_NAME"});
  const std::string head = "_NET_WM_NAME(UTF8_STRING) = \"";
  auto at = r.out.find(head);
  if (at == std::string::npos) return "<none> " + r.out + r.err;
  auto end = r.out.rfind('"');
  return r.out.substr(at + head.size(), end - at - head.size());
}

class AskAiUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server = test_support::Xvfb::start("1024x768x24", &error);
    ASSERT_NE(server, nullptr) << error;
    display = std::make_unique<test_support::ScopedDisplay>(server->display());
    ca_file = home.path() + "/ca.pem";
    std::ofstream(ca_file) << stub.ca_pem();
  }

  void start_program() {
    test_support::ProcessOptions o;
    o.env = {{"HOME", home.path()},      {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
             {"XDG_CACHE_HOME", std::nullopt}, {"ProgramData", home.path()}, {"DISPLAY", server->display()},
             {"https_proxy", std::nullopt},    {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
             {"ALL_PROXY", std::nullopt},      {"NO_COLOR", "1"}};
    program = std::make_unique<ChildProcess>(
        kProgram, std::vector<std::string>{stub.origin(), ca_file, home.path() + "/credentials.json"}, o);
  }

  // The value of a page expression in the "chat" or "ask" window; nothing if no answer came in time.
  std::optional<Json> probe(const std::string& window, const std::string& expression) {
    const std::string tag = "p" + std::to_string(++probes);
    program->write_line("probe " + window + " " + tag + " " + expression);
    auto line = program->wait_line([&](const std::string& l) { return l.rfind("probe " + tag + " ", 0) == 0; },
                                   30s);
    if (!line) return std::nullopt;
    auto value = common::json::parse(line->second.substr(("probe " + tag + " ").size()));
    if (!value) return std::nullopt;
    return *value;
  }
  // Waits until the page's value of the expression is `expected`.
  bool page_shows(const std::string& window, const std::string& expression, const Json& expected) {
    return eventually([&] { return probe(window, expression) == expected; }, kPatience, 200ms);
  }

  std::string failure_context() const {
    return program ? "\nstdout:\n" + program->out() + "\nstderr:\n" + program->err() : std::string();
  }

  std::unique_ptr<test_support::Xvfb> server;
  std::unique_ptr<test_support::ScopedDisplay> display;
  test_support::HttpsStub stub;
  test_support::TempDir home;
  std::string ca_file;
  std::unique_ptr<ChildProcess> program;
  int probes = 0;
};

const std::string kTimelineTexts =
    "Array.from(document.querySelectorAll('#timeline .bubble, #timeline .sys .text')).map(e => e.textContent)";

bool holds(const std::optional<Json>& list, const std::string& text) {
  if (!list || !list->is_array()) return false;
  for (const auto& item : *list)
    if (item == text) return true;
  return false;
}

TEST_F(AskAiUnderX, TheLinkOpensTheWindowThePersonTalksToTheAiDeclinesAFixAndClosesIt) {
  stub.queue_responses({StubResponse{200, "OK", "{}"},
                        answer("Let me flush the DNS cache.", R"({"type":"flush_dns"})"),
                        answer("Understood, nothing was changed.", R"({"type":"ask_user"})")});
  stub.respond_with(StubResponse{500, "Internal Server Error", "no more turns scripted", "text/plain"});
  start_program();
  ASSERT_TRUE(program->wait_for("chat window open\n", kPatience)) << failure_context();

  // The link's answer opens the window, titled as X shows it.
  unsigned long ask = 0;
  ASSERT_TRUE(eventually([&] { return (ask = window_named("Ask AI$")) != 0; }, kPatience, 200ms)) << failure_context();
  EXPECT_EQ(wm_name(ask), "Velkarion AI Dunmarle \u2014 Ask AI");
  ASSERT_TRUE(program->wait_for("linked\n", kPatience)) << failure_context();
  ASSERT_GE(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].target, "/velkarionLinkTicketDevice");

  // Once the page's script runs, the person clicks into the message field and types.
  ASSERT_TRUE(page_shows("ask", "document.querySelector('#agent-name').textContent", "Velkarion AI Dunmarle"))
      << failure_context();
  auto field = probe("ask", "(() => { const r = document.querySelector('#input').getBoundingClientRect(); "
                            "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  ASSERT_TRUE(field && field->is_array() && field->size() == 2) << failure_context();
  const std::string ask_id = std::to_string(ask);
  const std::string x = std::to_string((*field)[0].get<int>()), y = std::to_string((*field)[1].get<int>());
  // The web engine queues mouse and key events apart, so a click still on its way may land amid the
  // typing and move the caret: the click is made again only once the page has had long to take it.
  ASSERT_TRUE(eventually(
      [&] {
        xdotool({"windowfocus", "--sync", ask_id});
        xdotool({"mousemove", "--window", ask_id, x, y, "click", "1"});
        return eventually([&] { return probe("ask", "document.activeElement.id") == Json("input"); }, 20s, 200ms);
      },
      kPatience, 0ms))
      << failure_context();
  // Word by word, each in the field before the next, so what the field holds shows where typing went wrong.
  const std::string typed = "My browser cannot find any site";
  for (std::size_t at = 0; at < typed.size();) {
    const std::size_t space = typed.find(' ', at);
    const std::size_t end = space == std::string::npos ? typed.size() : space + 1;
    xdotool({"type", "--delay", "20", typed.substr(at, end - at)});
    std::optional<Json> value;
    ASSERT_TRUE(eventually(
        [&] { return (value = probe("ask", "document.querySelector('#input').value")) == Json(typed.substr(0, end)); },
        kPatience, 100ms))
        << "the field holds " << (value ? value->dump() : "nothing") << failure_context();
    at = end;
  }
  xdotool({"key", "Return"});
  ASSERT_TRUE(eventually([&] { return stub.requests().size() >= 2; }, kPatience, 100ms)) << failure_context();
  EXPECT_EQ(stub.requests()[1].target, "/velkarionSelfServiceTurn");
  EXPECT_EQ(sent_message(stub.requests()[1]), "My browser cannot find any site");

  // The proposal brings up the confirmation dialog.
  unsigned long dialog = 0;
  ASSERT_TRUE(eventually([&] { return (dialog = window_named("Apply this fix\\?$")) != 0; }, kPatience, 200ms))
      << failure_context();
  EXPECT_EQ(wm_name(dialog), "Velkarion AI Dunmarle \u2014 Apply this fix?");

  // Meanwhile the technician's line reaches the chat window of the same program.
  program->write_line("deliver Ann here: I can see the proposal too.");
  EXPECT_TRUE(eventually([&] { return holds(probe("chat", kTimelineTexts), "Ann here: I can see the proposal too."); },
                         kPatience, 200ms))
      << failure_context();

  // No, through the dialog's own key (Alt+N for its "_No" button), tells the AI the fix was declined.
  // A press that came before the dialog took keys is made again while the dialog is still up.
  ASSERT_TRUE(eventually(
      [&] {
        if (stub.requests().size() >= 3) return true;
        if (window_named("Apply this fix\\?$") == dialog) {
          test_support::run_process(kXdotool, {"windowfocus", "--sync", std::to_string(dialog)});
          test_support::run_process(kXdotool, {"key", "alt+n"});
        }
        return eventually([&] { return stub.requests().size() >= 3; }, 5s, 100ms);
      },
      kPatience, 0ms))
      << failure_context();
  EXPECT_EQ(sent_message(stub.requests()[2]), "The fix was declined by the person at this computer.");
  EXPECT_TRUE(eventually([&] { return window_named("Apply this fix\\?$") == 0; }, kPatience, 200ms));
  // The page's requests wait while one is handled (a probe too), so the page is read once the dialog
  // is answered: both replies and the declined line.
  std::optional<Json> shown;
  EXPECT_TRUE(eventually(
      [&] {
        shown = probe("ask", kTimelineTexts);
        return holds(shown, "Understood, nothing was changed.");
      },
      kPatience, 200ms))
      << failure_context();
  EXPECT_TRUE(holds(shown, "My browser cannot find any site")) << (shown ? shown->dump() : "");
  EXPECT_TRUE(holds(shown, "Let me flush the DNS cache.")) << (shown ? shown->dump() : "");
  EXPECT_TRUE(holds(shown, "Declined at this machine: Flush the DNS cache")) << (shown ? shown->dump() : "");

  // Closing the window ends the program with 0.
  ASSERT_TRUE(test_support::ask_window_to_close(ask));
  auto status = program->wait(kPatience);
  ASSERT_TRUE(status.has_value()) << failure_context();
  EXPECT_EQ(*status, 0) << failure_context();
  EXPECT_EQ(stub.requests().size(), 3u);
}

}  // namespace
